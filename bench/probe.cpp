// Small measuring aid for the benchmark: how long the service takes to start
// listening, and what 1,000 idle keep-alive connections cost it.
//   probe startup <binary> <port> <workdir>   prints milliseconds to first accepted connect
//   probe idle <port> <count> <seconds>        opens <count> connections, each after one request, and holds them
//   probe requests <port> <GET|POST> <path> <count>
//                                              sends <count> requests one after another on one kept-alive
//                                              connection; prints how many were answered
//   probe burst <port> <count>                 sends one POST /v1/contribution on each of <count> connections at
//                                              once; prints how many answers said the pool was exhausted, the
//                                              milliseconds to the last of those, and to the last answer
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int startup(const char* binary, int port, const char* workdir) {
    if (::chdir(workdir) != 0) return 2;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(binary), nullptr};
    if (::posix_spawn(&pid, binary, nullptr, nullptr, argv, environ) != 0) return 2;
    for (;;) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            ::close(fd);
            std::printf("%.2f\n", ms);
            break;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
            std::printf("timeout\n");
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 0;
}

int idle(int port, int count, int seconds) {
    std::vector<int> fds;
    const char request[] = "GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n";
    char buffer[4096];
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) break;
        if (::write(fd, request, sizeof request - 1) < 0) break;
        if (::read(fd, buffer, sizeof buffer) <= 0) break;
        fds.push_back(fd);
    }
    std::printf("%zu\n", fds.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : fds) ::close(fd);
    return 0;
}

// Bytes of the first whole answer (headers and a Content-Length body) at the
// start of `pending`; 0 while it is incomplete.
std::size_t answerSize(const std::string& pending) {
    const std::size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t length = 0;
    const std::size_t field = pending.find("Content-Length: ");
    if (field != std::string::npos && field < end) length = std::strtoul(pending.c_str() + field + 16, nullptr, 10);
    return pending.size() >= end + 4 + length ? end + 4 + length : 0;
}

// Reads one answer from `fd`; `pending` keeps bytes read past it. False when
// the connection ends first.
bool readAnswer(int fd, std::string& pending) {
    char chunk[4096];
    for (;;) {
        if (const std::size_t size = answerSize(pending); size > 0) {
            pending.erase(0, size);
            return true;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

int requests(int port, const char* method, const char* path, int count) {
    const int fd = connectTo(port);
    if (fd < 0) return 1;
    std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: bench\r\n";
    request += std::strcmp(method, "POST") == 0 ? "Content-Length: 0\r\n\r\n" : "\r\n";
    std::string pending;
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
        if (!readAnswer(fd, pending)) break;
        ++answered;
    }
    ::close(fd);
    std::printf("%d\n", answered);
    return answered == count ? 0 : 1;
}

int burst(int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) return 1;
        fds.push_back(fd);
    }
    const char request[] = "POST /v1/contribution HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    for (int fd : fds) {
        if (::write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) return 1;
    }
    std::vector<std::string> answers(fds.size());
    std::vector<bool> done(fds.size(), false);
    int exhausted = 0;
    double exhausted_ms = 0;
    double last_ms = 0;
    for (std::size_t left = fds.size(); left > 0;) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (done[i]) continue;
            waiting.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(waiting.data(), waiting.size(), 10000) <= 0) return 1;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            const std::size_t i = which[k];
            char chunk[4096];
            const ssize_t n = ::read(fds[i], chunk, sizeof chunk);
            if (n <= 0) return 1;
            answers[i].append(chunk, static_cast<std::size_t>(n));
            if (answerSize(answers[i]) == 0) continue;
            done[i] = true;
            --left;
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            last_ms = ms;
            if (answers[i].find("connection pool exhausted") != std::string::npos) {
                ++exhausted;
                exhausted_ms = ms;
            }
        }
    }
    for (int fd : fds) ::close(fd);
    std::printf("%d %.1f %.1f\n", exhausted, exhausted_ms, last_ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "startup") == 0) return startup(argv[2], std::atoi(argv[3]), argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "idle") == 0) return idle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "burst") == 0) return burst(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 6 && std::strcmp(argv[1], "requests") == 0) {
        return requests(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
    }
    std::fprintf(stderr,
                 "usage: probe startup <binary> <port> <workdir> | probe idle <port> <count> <seconds> |"
                 " probe requests <port> <GET|POST> <path> <count> | probe burst <port> <count>\n");
    return 2;
}
