/*
 * Opens a connection to a Redis server and prepares it for its first command. Dial picks a Unix or
 * TCP connect by the form of the address, then runs the TLS handshake, AUTH and SELECT in that
 * order, leaving out what the target does not need. For TCP the address is split, the name
 * resolved and its endpoints tried in turn. A watch cancels a lookup or connect that outlasts the
 * connect time-out, while the later steps run under the connection's own I/O time-out. A failed
 * step ends the dial with an error and no connection.
 */
#include "models/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>

#include <charconv>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.hpp"
#include "base/endpoint.hpp"
#include "base/fault_injection.hpp"
#include "base/text.hpp"
#include "models/socket_error.hpp"

namespace models {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Errors arrive as the first element of the awaited tuple instead of being thrown, so each caller
// can weigh the error code against its watch.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// An integer option at the TCP level (keep-alive timing), in the shape Asio's
// set_option expects.
template <int Name>
class TcpIntOption {
public:
    explicit TcpIntOption(int value) : value_(value) {}
    // Asio passes these four values on to setsockopt, so the size must stay that of the int that
    // data points to.
    template <class Protocol> int level(const Protocol&) const { return IPPROTO_TCP; }
    template <class Protocol> int name(const Protocol&) const { return Name; }
    template <class Protocol> const int* data(const Protocol&) const { return &value_; }
    template <class Protocol> std::size_t size(const Protocol&) const { return sizeof(value_); }

private:
    int value_;
};

// No socket exists yet, so both endpoint names are empty and the address goes into the cause:
// "redis:99999" gives "address redis:99999: invalid port".
base::Error addressError(std::string_view address, std::string_view why) {
    std::string cause = "address ";
    cause.append(address).append(": ").append(why);
    return SocketError("dial", kTcpNetwork, "", "", cause);
}

// The resolver's own operation cannot be abandoned once the lookup runs, so
// the lookup reports through a channel that the dial stops listening to when
// its deadline passes (the deadline cancels the wait on the channel); a late
// answer then lands in the channel and is dropped with it.
using ResolveChannel = net::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;

// The deadline service calls back with an untyped pointer, so the cast must match the
// channel.get() that resolve hands over. The call may come from another thread than the waiting
// coroutine's, which a concurrent channel permits.
void cancelLookup(void* channel) { static_cast<ResolveChannel*>(channel)->cancel(); }

// Returns at least one endpoint or an error, never an empty list; connectTcp relies on that.
net::awaitable<base::Result<std::vector<tcp::endpoint>>> resolve(const std::string& host, std::uint16_t port,
                                                                 base::DeadlineService::Clock::time_point deadline) {
    error_code literal_ec;
    const net::ip::address literal = net::ip::make_address(host, literal_ec);
    if (!literal_ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

    const auto executor = co_await net::this_coro::executor;
    // The one slot of buffer keeps an answer that arrives before the coroutine starts to receive;
    // without it try_send would find no receiver and the answer would be lost.
    auto channel = std::make_shared<ResolveChannel>(executor, 1);
    auto resolver = std::make_shared<tcp::resolver>(executor);
    // The handler holds both the channel and the resolver, so they outlive a dial that has given
    // up. Destroying the resolver earlier would cancel the lookup. The port is already a number,
    // so numeric_service spares a service name lookup.
    resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                            [channel, resolver](error_code ec, tcp::resolver::results_type results) {
                                channel->try_send(ec, std::move(results));
                            });
    base::DeadlineWatch watch;
    error_code resolve_ec;
    tcp::resolver::results_type results;
    {
        const base::ScopedDeadline watched(base::DeadlineService::For(executor), watch, &cancelLookup, channel.get(),
                                           deadline);
        std::tie(resolve_ec, results) = co_await channel->async_receive(kUseTuple);
    }
    const std::string lookup = "lookup " + host + ": ";
    // Both conditions matter: an answer that came in just before the deadline is still used, while
    // a cancelled wait is reported as a time-out rather than as a cancellation.
    if (resolve_ec && watch.expired()) {
        co_return SocketError("dial", kTcpNetwork, "", "", lookup + std::string(kTimeoutCause));
    }
    if (resolve_ec) co_return SocketError("dial", kTcpNetwork, "", "", lookup + ErrorCause(resolve_ec));
    std::vector<tcp::endpoint> endpoints;
    // The resolver's order is kept, and it is the order in which connectTcp tries the addresses.
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return SocketError("dial", kTcpNetwork, "", "", lookup + "no such host");
    co_return endpoints;
}

// Options of a freshly connected socket; the error names the failed step.
base::Status prepareSocket(tcp::socket& socket, const std::string& remote) {
    error_code ec;
    // Without no_delay a small command could be held back until earlier data is acknowledged. Each
    // later option is set only if the ones before it succeeded, so ec still holds the first
    // failure when it is tested.
    socket.set_option(tcp::no_delay(true), ec);
    if (!ec) socket.set_option(net::socket_base::keep_alive(true), ec);
    if (!ec) socket.set_option(TcpIntOption<TCP_KEEPIDLE>(kKeepAliveSeconds), ec);
    if (!ec) socket.set_option(TcpIntOption<TCP_KEEPINTVL>(kKeepAliveSeconds), ec);
    if (ec) return SocketError("dial", kTcpNetwork, "", remote, "setsockopt", ec);
    // Writes are tried without waiting first (see RedisConnection).
    socket.non_blocking(true, ec);
    if (ec) return SocketError("dial", kTcpNetwork, "", remote, "fcntl", ec);
    return {};
}

using Connected = base::Result<std::unique_ptr<RedisConnection>>;

// Resolves the name and tries its addresses in turn until one connects; the
// first address's failure is the one reported.
net::awaitable<Connected> connectTcp(const std::string& address, DialLimits limits) {
    const base::Result<base::HostPort> split = base::SplitHostPort(address);
    if (!split.ok()) co_return SocketError("dial", kTcpNetwork, "", "", split.error().text);
    const std::string_view port_text = split.value().port;
    std::uint16_t port = 0;
    // Parsing into 16 bits rejects "70000" as out of range, and the end pointer rejects "6379x",
    // where parsing stops before the x.
    const auto [port_end, port_ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || port_ec != std::errc{} || port_end != port_text.data() + port_text.size()) {
        co_return addressError(address, "invalid port");
    }
    // An empty host means this machine, as a bare ":6379" usually does.
    const std::string host = split.value().host.empty() ? "127.0.0.1" : std::string(split.value().host);

    const auto executor = co_await net::this_coro::executor;
    // One deadline bounds the lookup and the connect together.
    const auto deadline = base::DeadlineService::Clock::now() + limits.connect_timeout;

    base::Result<std::vector<tcp::endpoint>> endpoints = co_await resolve(host, port, deadline);
    if (!endpoints.ok()) co_return endpoints.error();

    std::optional<base::Error> first_error;
    for (const tcp::endpoint& endpoint : endpoints.value()) {
        std::string remote = base::EndpointText(endpoint);
        // Each attempt gets a new socket, and a failed one is closed when it goes out of scope.
        tcp::socket socket(ConnectionExecutor(executor));
        base::DeadlineWatch watch;
        error_code connect_ec;
        {
            const base::ScopedDeadline watched(base::DeadlineService::For(socket.get_executor()), watch, socket,
                                               deadline);
            // When a fault is injected the real connect is skipped, and connect_ec goes through
            // the same checks as after a real attempt.
            if (!base::InjectedFault(base::FaultSite::kRedisDial, connect_ec)) {
                std::tie(connect_ec) = co_await socket.async_connect(endpoint, kUseTuple);
            }
        }
        // The deadline is shared by the whole dial, so once it has passed no time is left for
        // further addresses. This time-out is returned even if an earlier address has already set
        // first_error.
        if (connect_ec && watch.expired()) co_return SocketError("dial", kTcpNetwork, "", remote, kTimeoutCause);
        if (connect_ec) {
            if (!first_error) first_error = SocketError("dial", kTcpNetwork, "", remote, "connect", connect_ec);
            continue;  // the next address of the name may answer
        }
        // The server has accepted the connection by now, so a failure here ends the dial instead
        // of moving on to the next address.
        if (base::Status prepared = prepareSocket(socket, remote); !prepared.ok()) co_return prepared.error();
        error_code local_ec;
        const tcp::endpoint local_endpoint = socket.local_endpoint(local_ec);
        // The local name serves error texts, so failing to read it does not fail the dial; "?"
        // stands in.
        std::string local = local_ec ? std::string("?") : base::EndpointText(local_endpoint);
        co_return std::make_unique<RedisConnection>(std::move(socket), std::move(local), std::move(remote),
                                                    limits.io_timeout);
    }
    // Reached when each address failed with an error before the deadline. The list is never empty,
    // so first_error is set.
    co_return *first_error;
}

// A Redis on this machine, at the path of its socket. There is nothing to
// resolve and no TCP option to set; our end stays unnamed, so texts name the
// path alone.
net::awaitable<Connected> connectUnix(const std::string& path, DialLimits limits) {
    // The byte left over is for the terminating null: on Linux sun_path has 108 bytes, so the
    // longest path is 107.
    static_assert(base::kMaxUnixSocketPath == sizeof(sockaddr_un::sun_path) - 1);
    // Checked before the endpoint is built, because Asio's endpoint constructor throws on a path
    // that is too long.
    if (path.size() > base::kMaxUnixSocketPath) {
        co_return SocketError("dial", kUnixNetwork, "", path, "connect", net::error::name_too_long);
    }
    const auto executor = co_await net::this_coro::executor;
    net::generic::stream_protocol::socket socket(ConnectionExecutor(executor));
    // Converted to the generic form because RedisConnection holds a generic socket; async_connect
    // opens the socket with the address family the endpoint carries.
    const net::generic::stream_protocol::endpoint endpoint{net::local::stream_protocol::endpoint(path)};
    base::DeadlineWatch watch;
    error_code connect_ec;
    {
        // A Unix connect seldom waits, but a listener whose queue is full
        // leaves it waiting as a TCP connect would.
        const base::ScopedDeadline watched(base::DeadlineService::For(socket.get_executor()), watch, socket,
                                           base::DeadlineService::Clock::now() + limits.connect_timeout);
        if (!base::InjectedFault(base::FaultSite::kRedisDial, connect_ec)) {
            std::tie(connect_ec) = co_await socket.async_connect(endpoint, kUseTuple);
        }
    }
    // Tested first, since after an expiry connect_ec would merely say that the operation was
    // cancelled.
    if (connect_ec && watch.expired()) co_return SocketError("dial", kUnixNetwork, "", path, kTimeoutCause);
    if (connect_ec) co_return SocketError("dial", kUnixNetwork, "", path, "connect", connect_ec);
    error_code ec;
    // Writes are tried without waiting first (see RedisConnection).
    socket.non_blocking(true, ec);
    if (ec) co_return SocketError("dial", kUnixNetwork, "", path, "fcntl", ec);
    co_return std::make_unique<RedisConnection>(std::move(socket), "", path, limits.io_timeout);
}

}  // namespace

net::awaitable<base::Result<std::unique_ptr<RedisConnection>>> Dial(const DialTarget& target, bool send_auth,
                                                                    DialLimits limits) {
    // Starts as an error only to have a value; one of the two branches below replaces it.
    Connected connected = base::Error{};
    const bool unix_socket = base::IsUnixSocketPath(target.address);
    // A TLS problem already recorded in the target ends the dial before any socket is opened, so
    // the error carries no endpoint names.
    if (!target.tls_problem.empty()) {
        co_return SocketError("dial", unix_socket ? kUnixNetwork : kTcpNetwork, "", "", "tls: " + target.tls_problem);
    }
    if (unix_socket) {
        connected = co_await connectUnix(target.address, limits);
    } else {
        connected = co_await connectTcp(target.address, limits);
    }
    if (!connected.ok()) co_return connected.error();
    std::unique_ptr<RedisConnection> connection = std::move(connected.value());
    if (target.tls) {
        // The session is made after the connect, so its failure can be reported with both endpoint
        // names, which stay readable after Close.
        base::Result<std::unique_ptr<TlsSession>> session = TlsSession::Make(*target.tls);
        if (!session.ok()) {
            connection->Close();
            co_return SocketError("dial", connection->network(), connection->local(), connection->remote(),
                                  session.error().text);
        }
        // Must come before AUTH: from here on bytes pass through the session, so the password is
        // sent encrypted.
        if (const base::Status secured = co_await connection->StartTls(std::move(session.value())); !secured.ok()) {
            connection->Close();
            co_return secured.error();
        }
    }
    if (send_auth) {
        const std::string_view user_args[] = {target.username, target.password};
        const std::string_view password_args[] = {target.password};
        // An empty username selects the one-argument form, AUTH password; otherwise it is AUTH
        // username password. The span points into the arrays above, which stay alive until Execute
        // has finished.
        const std::span<const std::string_view> args =
            target.username.empty() ? std::span<const std::string_view>(password_args) : user_args;
        // AUTH goes before SELECT because a server that demands a password refuses other commands
        // until then. Execute returns an error reply as an error, so a wrong password ends the
        // dial here.
        const base::Result<const Reply*> auth = co_await connection->Execute("AUTH", args);
        if (!auth.ok()) {
            connection->Close();
            co_return auth.error();
        }
    }
    // A Sentinel has no databases to choose from, so its connection is ready without SELECT.
    if (target.sentinel) co_return std::move(connection);
    const std::string_view args[] = {target.db};
    // The database is chosen once per connection and stays selected for the commands that follow.
    // An index the server refuses fails the dial.
    const base::Result<const Reply*> select = co_await connection->Execute("SELECT", args);
    if (!select.ok()) {
        connection->Close();
        co_return select.error();
    }
    co_return std::move(connection);
}

}  // namespace models
