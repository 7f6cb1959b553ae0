// A raw TCP connection for tests of the HTTP server's edges: IPv4 or IPv6
// literals, bytes sent exactly as given, everything received kept verbatim
// (interim answers and refusals included). Single-threaded use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

class RawConnection {
public:
    // `host` is an IPv4 or IPv6 literal (without brackets).
    RawConnection(const std::string& host, int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool Send(std::string_view raw);
    // Reads until `text` has been received, the peer closes or the time-out
    // passes; true when `text` is in what was received.
    bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer closes (or resets) within the time-out; bytes that
    // arrive first are kept.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::string& received() const { return received_; }
    bool closed() const { return closed_; }
    // This end's port, which names the connection in the kernel's socket
    // tables (TcpSockets); 0 when not connected.
    int local_port() const;

private:
    // One read with a deadline; false on time-out.
    bool readSome(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

// Whether this machine can listen and connect on ::1.
bool Ipv6LoopbackAvailable();

}  // namespace testsupport
