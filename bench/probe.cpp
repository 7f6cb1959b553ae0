// Small measuring aid for the benchmark: how long the service takes to start
// listening, and what 1,000 idle keep-alive connections cost it.
//   probe startup <binary> <port> <workdir>   prints milliseconds to first accepted connect
//   probe idle <port> <count> <seconds>        opens <count> connections, each after one request, and holds them
#include <arpa/inet.h>
#include <netinet/in.h>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "startup") == 0) return startup(argv[2], std::atoi(argv[3]), argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "idle") == 0) return idle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: probe startup <binary> <port> <workdir> | probe idle <port> <count> <seconds>\n");
    return 2;
}
