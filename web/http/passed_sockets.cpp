/*
 * Takes over listening sockets that were already open when the process started, and keeps the list
 * of those it serves. AdoptPassedSockets reads the environment once and fills the shared set; each
 * listener then removes its match with TakePassedSocket, and CheckPassedSocketsTaken, called after
 * the last listener has opened, reports a leftover. The list of open listeners is separate from
 * that set and changes as servers open and close. One mutex guards both.
 */
#include "web/http/passed_sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace web {

namespace {

using boost::asio::ip::tcp;

// Filled once at start-up and taken from while the listeners open, which
// happens on the main thread; the lock is for the list of open listeners,
// which a stop changes on a server's control thread.
std::mutex g_mutex;
std::vector<PassedSocket> g_sockets;
// Kept apart from g_sockets because that set shrinks as listeners take from it: this stays true
// after the last one is gone.
bool g_passed = false;
std::vector<int> g_listeners;

std::optional<long> parseNumber(std::string_view text) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: "3x" stops before the end, and an empty text or a leading
    // plus sign fails to convert.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Empty names are kept so that positions still line up with descriptors: "http::admin" gives
// "http", "" and "admin", and the third name belongs to the third descriptor.
std::vector<std::string> splitNames(std::string_view names) {
    std::vector<std::string> out;
    if (names.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = names.find(':', start);
        out.emplace_back(names.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return out;
}

std::optional<tcp::endpoint> boundTcpEndpoint(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    tcp::endpoint endpoint;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
    // The length has to be checked before the raw copy into the endpoint's fixed storage; resize
    // afterwards tells the endpoint how many of those bytes are in use.
    if (length > endpoint.capacity()) return std::nullopt;
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
    return endpoint;
}

// Being a socket is not enough: a datagram socket fails the type test, and a stream socket on
// which listen was never called reports 0 for SO_ACCEPTCONN.
bool isListeningStream(int fd) {
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) return false;
    length = sizeof(value);
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value == 1;
}

bool sameAddress(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
    if (a.is_unspecified() && b.is_unspecified()) return true;
    return a == b;
}

// An unset variable reads the same as an empty one. The view points into the environment, so it
// must be used up before the variable is unset.
std::string_view variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

std::string DescribePassedSocket(const PassedSocket& socket) {
    std::string text = std::to_string(socket.fd);
    if (!socket.name.empty()) text += " \"" + socket.name + "\"";
    const auto& address = socket.local.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return text + " (" + host + ":" + std::to_string(socket.local.port()) + ")";
}

base::Result<std::vector<PassedSocket>> ReadPassedSockets(std::string_view listen_pid, std::string_view listen_fds,
                                                          std::string_view listen_fdnames, pid_t self, int first_fd) {
    std::vector<PassedSocket> sockets;
    if (listen_pid.empty()) return sockets;
    const std::optional<long> pid = parseNumber(listen_pid);
    // A process id that does not parse is treated like another process's: no sockets and no error.
    // Only after this match is a malformed count an error.
    if (!pid || *pid != self) return sockets;
    const std::optional<long> count = parseNumber(listen_fds);
    // The upper bound also keeps the cast to int and the descriptor arithmetic below well within
    // range.
    if (!count || *count < 0 || *count > 1024) {
        return base::Error{"LISTEN_FDS: not a number of passed sockets: \"" + std::string(listen_fds) + "\""};
    }
    const std::vector<std::string> names = splitNames(listen_fdnames);
    for (long i = 0; i < *count; ++i) {
        PassedSocket socket;
        socket.fd = first_fd + static_cast<int>(i);
        // Names may be fewer than descriptors, in which case the rest stay unnamed; surplus names
        // are ignored. With first_fd 3, index 2 is descriptor 5.
        if (static_cast<std::size_t>(i) < names.size()) socket.name = names[static_cast<std::size_t>(i)];
        std::optional<tcp::endpoint> local;
        if (isListeningStream(socket.fd)) local = boundTcpEndpoint(socket.fd);
        if (!local) {
            std::string which = std::to_string(socket.fd);
            if (!socket.name.empty()) which += " \"" + socket.name + "\"";
            return base::Error{"passed socket " + which + " is not a listening TCP socket"};
        }
        socket.local = *local;
        (void)::fcntl(socket.fd, F_SETFD, FD_CLOEXEC);
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

base::Status AdoptPassedSockets(int first_fd) {
    base::Result<std::vector<PassedSocket>> read = ReadPassedSockets(
        variable("LISTEN_PID"), variable("LISTEN_FDS"), variable("LISTEN_FDNAMES"), ::getpid(), first_fd);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Tested only now so that the variables are removed even when reading them failed. The result
    // holds its own copies of the names, so it does not depend on the environment any more.
    if (!read.ok()) return read.error();
    std::lock_guard lock(g_mutex);
    g_sockets = std::move(read.value());
    g_passed = !g_sockets.empty();
    return {};
}

bool SocketsWerePassed() {
    std::lock_guard lock(g_mutex);
    return g_passed;
}

std::optional<PassedSocket> TakePassedSocket(const tcp::endpoint& wanted) {
    std::lock_guard lock(g_mutex);
    for (auto it = g_sockets.begin(); it != g_sockets.end(); ++it) {
        // A listener that leaves its port to the system takes whichever port
        // was bound for it: a successor handed its predecessor's sockets
        // reads the same configuration.
        if (wanted.port() != 0 && it->local.port() != wanted.port()) continue;
        if (!sameAddress(it->local.address(), wanted.address())) continue;
        // Moved out before the erase, which invalidates the iterator. Removing the entry keeps a
        // second listener on the same address from being given the same descriptor.
        PassedSocket taken = std::move(*it);
        g_sockets.erase(it);
        return taken;
    }
    return std::nullopt;
}

base::Status CheckPassedSocketsTaken() {
    std::lock_guard lock(g_mutex);
    if (g_sockets.empty()) return {};
    return base::Error{"passed socket " + DescribePassedSocket(g_sockets.front()) + " matches no listener"};
}

void ListenerOpened(int fd) {
    std::lock_guard lock(g_mutex);
    g_listeners.push_back(fd);
}

// Has to run while the descriptor is still open: once closed, its number can be reused, and
// OpenListeners would then name something that is no listener. An unknown descriptor changes
// nothing.
void ListenerClosing(int fd) {
    std::lock_guard lock(g_mutex);
    std::erase(g_listeners, fd);
}

std::vector<int> OpenListeners() {
    std::lock_guard lock(g_mutex);
    // Returns a copy made under the lock, so the caller can walk it while servers open or close.
    return g_listeners;
}

void ForgetPassedSocketsForTests() {
    std::lock_guard lock(g_mutex);
    g_sockets.clear();
    g_passed = false;
}

}  // namespace web
