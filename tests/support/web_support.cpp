/*
 * Drives a plain TCP socket for tests that need exact control of the bytes. The constructor
 * publishes a descriptor in fd_ only once the connection stands, so the other methods test fd_
 * alone. ReadUntil and WaitClosed both loop over readSome, which adds to received_ and sets
 * closed_; nothing is removed from received_, so a text seen earlier still satisfies a later
 * ReadUntil.
 */
#include "tests/support/web_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

RawConnection::RawConnection(const std::string& host, int port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton reads literals only and does no name lookup, so a host name such as "localhost"
    // matches neither family and leaves the object unconnected.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        return;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view raw) {
    if (fd_ < 0) return false;
    while (!raw.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process. The kernel may take only part of the bytes, hence
        // the loop.
        const ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        raw.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawConnection::readSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll counts as progress so that the caller's loop comes back with the same
    // deadline. A time-out (0) or another error ends the loop.
    if (ready <= 0) return ready < 0 && errno == EINTR;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A reset is recorded as a close just like an orderly end, while an interrupted or empty
        // read leaves the connection open for another try.
        closed_ = true;
    }
    return true;
}

bool RawConnection::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(text) == std::string::npos) {
        if (closed_ || !readSome(deadline)) break;
    }
    // Searches again because the loop also ends on a close or a time-out.
    return received_.find(text) != std::string::npos;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        if (!readSome(deadline)) break;
    }
    return closed_;
}

int RawConnection::local_port() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    // The port lies in network byte order, and the family the kernel filled in decides which
    // structure to read it from.
    return ntohs(storage.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
}

bool Ipv6LoopbackAvailable() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Port 0 lets the kernel pick a free one, so a busy port cannot make IPv6 look absent.
    // Creating the socket alone proves too little, as the loopback address may not be configured.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace testsupport
