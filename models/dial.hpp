// Opening and preparing one new Redis connection: resolve and connect within
// the connect time-out together (3 seconds in the service), TCP keep-alive
// every 5 minutes, no Nagle delay, then AUTH (when asked to) and SELECT. An
// address that starts with '/' is the path of Redis's Unix socket instead:
// connected within the same time-out, with no lookup and no TCP option. Runs
// on the borrowing coroutine's executor; holds no lock and shares nothing
// with other dials. With TLS, the handshake follows the connect, within the
// I/O time-out, and comes before AUTH.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/client.hpp"
#include "models/connection.hpp"
#include "models/tls.hpp"

namespace models {

inline constexpr int kKeepAliveSeconds = 300;

// The three texts exactly as configured.
struct DialTarget {
    std::string address;   // "host:port"; "[v6]:port" for IPv6 literals; "/path" for a Unix socket
    std::string password;  // sent with AUTH when send_auth is set
    std::string db;        // sent with SELECT as is, even when empty
    std::string username;  // an ACL user: AUTH <username> <password>; empty: AUTH <password>
    // TLS over the connection, handshaken before AUTH, when set.
    std::shared_ptr<const TlsContext> tls;
    // Why TLS was asked for and could not be set up: every dial fails with it.
    std::string tls_problem;
    // A Sentinel rather than a data node: it has no databases, so no SELECT.
    bool sentinel = false;
};

// Any failure closes the new connection and returns the error: the socket
// layer's text ("dial tcp: address localhost: missing port in address" for an
// address that does not split, "dial unix /run/redis/redis.sock: connect: no
// such file or directory" for a socket that is not there), or the server's
// reply to AUTH or SELECT verbatim.
// The connection keeps `limits.io_timeout` for every later round trip.
boost::asio::awaitable<base::Result<std::unique_ptr<RedisConnection>>> Dial(const DialTarget& target, bool send_auth,
                                                                           DialLimits limits = DialLimits{});

}  // namespace models
