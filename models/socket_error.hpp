// The texts of socket-level failures on Redis connections. They reach clients
// verbatim, so every one of them is built here, in one shape:
//   <op> <network>[ <local>-><remote>| <remote>]: <cause>
// e.g. "dial tcp 127.0.0.1:1: connect: connection refused",
//      "read tcp 127.0.0.1:40000->127.0.0.1:6379: i/o timeout".
// Over a Unix socket the network is "unix" and the remote end is the socket's
// path as configured. Our end of such a connection is never bound, so it has
// no name and is left out:
//      "dial unix /run/redis/redis.sock: connect: no such file or directory",
//      "read unix /run/redis/redis.sock: i/o timeout".
// An end of stream is simply "EOF". Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/result.hpp"

namespace models {

// The cause given when one of our own deadlines expired.
inline constexpr std::string_view kTimeoutCause = "i/o timeout";

// The network names the texts use.
inline constexpr std::string_view kTcpNetwork = "tcp";
inline constexpr std::string_view kUnixNetwork = "unix";

// `local` and `remote` may be empty (a dial that has no address yet, or no
// connected socket, or the unnamed end of a Unix socket). `cause` is used as
// given.
base::Error SocketError(std::string_view op, std::string_view network, std::string_view local, std::string_view remote,
                        std::string_view cause);

// The cause is "<syscall>: <system text>", or the whole error is "EOF" when
// the peer closed the stream.
base::Error SocketError(std::string_view op, std::string_view network, std::string_view local, std::string_view remote,
                        std::string_view syscall, const boost::system::error_code& ec);

// The system's description of `ec` as we show it ("connection refused",
// "no such host", ...).
std::string ErrorCause(const boost::system::error_code& ec);

}  // namespace models
