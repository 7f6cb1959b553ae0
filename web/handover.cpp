/*
 * Starts the program on disk as a second process and passes it the listening sockets, so that it
 * can take over serving. In the old process HandOver forks and execs the successor, then waits on
 * a pipe until a byte arrives, the pipe closes or the time limit passes. In the new one
 * AdoptHandover takes the pipe's write end from the environment, and AnnounceServing later writes
 * the byte and tells the service manager. AdoptHandover has to run first, or the byte is not sent
 * and the old process gives up on its successor.
 */
#include "web/handover.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "web/http/passed_sockets.hpp"

extern char** environ;

namespace web {

namespace {

namespace net = boost::asio;

constexpr const char* kReadyVariable = "QUORVANE_HANDOVER_FD";

// Set by AdoptHandover when a predecessor waits; used once by AnnounceServing.
int g_ready_fd = -1;
// Kept apart from g_ready_fd, which is already back to -1 when AnnounceServing chooses its
// message.
bool g_successor = false;

void report(const std::string& text) {
    const std::string line = "graceful restart: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The service manager's readiness protocol: one datagram to NOTIFY_SOCKET
// (a path, or an abstract name written with a leading "@").
void notifyServiceManager(const std::string& text) {
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    if (socket_path == nullptr || socket_path[0] == '\0') return;
    const std::string_view path(socket_path);
    sockaddr_un address{};
    // A name that leaves no room for a final NUL is dropped unsent; the zeroed struct supplies
    // that NUL.
    if (path.size() >= sizeof(address.sun_path)) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Counts the name's bytes without a final NUL, since in an abstract name each counted byte is
    // part of the name. For "@ab" this is the offset of sun_path plus 3.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    (void)::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
}

// The executable as it is on disk now: after an upgrade replaced the file,
// the kernel names the one this process runs " (deleted)", and the path
// without that names the new one.
std::string executablePath() {
    std::array<char, 4096> buffer{};
    // readlink adds no NUL and returns the length, so the string is built from n. An empty result
    // means failure, with errno left for the caller's message.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return "";
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

std::string describeEnd(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

struct Successor {
    pid_t pid = -1;
    int ready_fd = -1;  // this end of the pipe it says "serving" on
};

// Closes every descriptor of the list when it goes.
struct Descriptors {
    // Owns the numbers in the list: a copy would close them a second time, and a number taken out
    // of the list is no longer closed here.
    ~Descriptors() {
        for (const int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::vector<int> fds;
};

// Forks and execs the successor with the listeners at 3 and up and the pipe's write end right
// after them. On return the parent's copies of that write end are closed, so the successor holds
// the last one and its death shows as end of file on ready_fd.
base::Result<Successor> startSuccessor(const std::vector<int>& listeners) {
    const std::string path = executablePath();
    if (path.empty()) return base::Error{"the executable's path cannot be read: " + std::string(std::strerror(errno))};
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Error{"pipe: " + std::string(std::strerror(errno))};
    Descriptors read_end{{pipe_fds[0]}};
    // Each descriptor the successor gets is first copied above the range it
    // goes to, so that putting one in place never overwrites another.
    const int passed = static_cast<int>(listeners.size());
    // The first number past the target range. With two listeners the targets are 3, 4 and 5 (the
    // pipe), and the copies start at 6.
    const int above = 3 + passed + 1;
    Descriptors lifted;
    for (const int fd : listeners) lifted.fds.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, above));
    lifted.fds.push_back(::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, above));
    ::close(pipe_fds[1]);
    // Failed copies sit in the list as -1; checking after the loop lets the destructor close those
    // that succeeded.
    for (const int fd : lifted.fds) {
        if (fd < 0) return base::Error{"fcntl: " + std::string(std::strerror(errno))};
    }

    // Everything the child needs is made here: between fork and exec a
    // process with threads may only make calls that take no lock.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        // Values this process was itself started with would otherwise stand beside the new ones,
        // and a lookup could find the old entry first.
        if (name == "LISTEN_PID" || name == "LISTEN_FDS" || name == "LISTEN_FDNAMES" || name == kReadyVariable) {
            continue;
        }
        variables.emplace_back(text);
    }
    variables.push_back("LISTEN_FDS=" + std::to_string(passed));
    variables.push_back(std::string(kReadyVariable) + "=" + std::to_string(3 + passed));
    // The pid is known only in the child, so room for it is reserved here as 20 NULs. This entry
    // must stay the last one pushed: pid_digits points into it, and a further push could move the
    // strings.
    variables.push_back("LISTEN_PID=" + std::string(20, '\0'));
    char* pid_digits = variables.back().data() + std::strlen("LISTEN_PID=");
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = path;
    std::array<char*, 2> argv{program.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) return base::Error{"fork: " + std::string(std::strerror(errno))};
    if (pid == 0) {
        sigset_t none;
        // The signal mask survives exec, so signals blocked in the forking thread would stay
        // blocked in the successor.
        sigemptyset(&none);
        (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Runs to `passed` inclusive, as the last entry is the pipe. dup2 leaves close-on-exec off
        // on the new number, which is what carries it through exec.
        for (int i = 0; i <= passed; ++i) {
            // _exit skips the exit handlers and stdio flushing inherited from the parent. HandOver
            // sees the pipe close and reports status 127.
            if (::dup2(lifted.fds[static_cast<std::size_t>(i)], 3 + i) < 0) ::_exit(127);
        }
        // Nothing else of this process goes over: a client's connection
        // held open by the successor would outlive this process's close.
        (void)::close_range(static_cast<unsigned>(3 + passed + 1), ~0U, 0);
        // to_chars takes no lock and allocates nothing. The limit of 19 digits keeps the twentieth
        // byte for the NUL.
        const auto [end, ec] = std::to_chars(pid_digits, pid_digits + 19, ::getpid());
        if (ec == std::errc()) *end = '\0';
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const int ready = read_end.fds[0];
    // Hands the read end to the caller; left in the list, it would be closed on return.
    read_end.fds.clear();
    return Successor{pid, ready};
}

}  // namespace

void AdoptHandover() {
    const char* value = std::getenv(kReadyVariable);
    if (value != nullptr) {
        const std::string_view text(value);
        int fd = -1;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
        // Accepts only a whole number above the standard streams that names an open descriptor:
        // "7x" or "2" is ignored, and the process then counts as started afresh.
        if (ec == std::errc() && end == text.data() + text.size() && fd > 2 && ::fcntl(fd, F_GETFD) != -1) {
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
            g_ready_fd = fd;
            g_successor = true;
        }
    }
    ::unsetenv(kReadyVariable);
}

void AnnounceServing() {
    if (g_ready_fd >= 0) {
        (void)!::write(g_ready_fd, "1", 1);
        ::close(g_ready_fd);
        g_ready_fd = -1;
    }
    // A successor also names its own pid, because the service manager may still take the
    // predecessor for the main process. This comes after the byte on the pipe.
    notifyServiceManager(g_successor ? "MAINPID=" + std::to_string(::getpid()) + "\nREADY=1" : "READY=1");
}

// True means the successor serves and the caller should stop accepting; on false no successor is
// left running and this process carries on.
net::awaitable<bool> HandOver(std::chrono::nanoseconds limit) {
    const base::Result<Successor> started = startSuccessor(OpenListeners());
    if (!started.ok()) {
        report("the new process cannot be started (" + started.error().text + "); serving on");
        co_return false;
    }
    const Successor successor = started.value();
    const auto executor = co_await net::this_coro::executor;
    net::posix::stream_descriptor ready(executor, successor.ready_fd);
    net::steady_timer timer(executor, limit);
    char byte = 0;
    using namespace net::experimental::awaitable_operators;
    // as_tuple turns errors into plain results. Without it, end of file would throw, and the ||
    // operator would go on waiting for the timer instead of finishing at once.
    const auto first = co_await (ready.async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable)) ||
                                 timer.async_wait(net::as_tuple(net::use_awaitable)));
    if (first.index() == 0) {
        const auto [ec, n] = std::get<0>(first);
        // End of file arrives here as an error with n == 0: the successor went away without
        // announcing, and control falls through to waitpid.
        if (!ec && n == 1) {
            report("process " + std::to_string(successor.pid) + " serves now; this one stops accepting and drains");
            co_return true;
        }
    } else {
        (void)::kill(successor.pid, SIGKILL);
    }
    int status = 0;
    // Collects the child so that no zombie remains, and gets the status for the message; a wait
    // broken by a signal is repeated.
    while (::waitpid(successor.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (first.index() == 0) {
        report("the new process " + describeEnd(status) + " before serving; serving on");
    } else {
        // Rounds down to whole seconds: a limit of 1500 ms is reported as 1 s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        report("the new process did not serve within " + std::to_string(seconds) + " s and was stopped; serving on");
    }
    co_return false;
}

}  // namespace web
