#include "web/server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logging/logger.hpp"
#include "web/http/connection.hpp"
#include "web/http/io_threads.hpp"
#include "web/http/listen_address.hpp"
#include "web/http/passed_sockets.hpp"
#include "web/http/tls_server.hpp"

namespace web {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// Requests in progress get this long to finish after a stop was asked for.
constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// Accept failures that say nothing about the listening socket itself.
bool isTemporaryAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EINTR:
        case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
        case EOPNOTSUPP: case ENETUNREACH: case EPERM: case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool isResourceShortage(const error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM);
}

}  // namespace

struct HttpServer::Impl {
    Impl(ServerOptions opts)
        : options(std::move(opts)),
          connection{options.handler, options.timeout_seconds, options.body_cap, options.multipart_body_cap,
                     options.count_requests},
          threads(options.threads) {}

    ServerOptions options;
    // Declared before the threads so that they outlive them: connection
    // coroutines still pending when the threads stop are destroyed with
    // their contexts, and on the way they count their requests out.
    ConnectionSettings connection;
    ServingState state;
    IoThreads threads;
    // The acceptor, the signal set and the stop sequence are touched only on
    // this strand, so closing the acceptor never races a new accept.
    net::strand<net::io_context::executor_type> control{net::make_strand(threads.main())};
    tcp::acceptor acceptor{threads.main()};
    tcp::acceptor tls_acceptor{threads.main()};
    net::signal_set signals{threads.main()};
    std::atomic<bool> stop_started{false};
    std::uint16_t port = 0;              // the bound port, kept for after the acceptor closes
    std::uint16_t tls_port = 0;
    std::optional<base::Error> failure;  // set by the accept loop only, read after the threads end

    bool handing_over = false;           // on the control strand

    net::awaitable<void> acceptLoop(tcp::acceptor& from, const std::string& address, bool tls);
    net::awaitable<void> drainAndStop();
    net::awaitable<void> handOver();
    void awaitSignal();
    void beginStop();
};

void HttpServer::Impl::awaitSignal() {
    signals.async_wait(net::bind_executor(control, [this](const error_code& ec, int signal) {
        if (ec) return;
        if (signal != SIGHUP) {
            beginStop();
            return;
        }
        net::co_spawn(control, handOver(), net::detached);
        awaitSignal();
    }));
}

// One hand-over at a time; a hangup while one is under way, or once the
// stop has begun, is passed over.
net::awaitable<void> HttpServer::Impl::handOver() {
    if (handing_over || stop_started.load()) co_return;
    handing_over = true;
    const bool handed = co_await options.on_hangup();
    handing_over = false;
    if (handed) beginStop();
}

net::awaitable<void> HttpServer::Impl::acceptLoop(tcp::acceptor& from, const std::string& address, bool tls) {
    net::steady_timer backoff(threads.main());
    auto last_report = std::chrono::steady_clock::time_point{};
    for (;;) {
        auto [ec, socket] = co_await from.async_accept(threads.Next(), kUseTuple);
        if (state.stopping.load()) co_return;
        if (ec) {
            if (ec == net::error::operation_aborted) co_return;
            if (!isTemporaryAcceptError(ec)) {
                failure = base::Error{"accept " + std::string(ListenNetwork(options.ipv4_only)) + " " + address +
                                      ": " + ec.message()};
                threads.StopAll();
                co_return;
            }
            // Running out of descriptors is reported at most once a second,
            // and accepting pauses briefly instead of spinning on the error.
            const auto now = std::chrono::steady_clock::now();
            if (now - last_report >= std::chrono::seconds(1)) {
                last_report = now;
                logging::WriteLine("HTTP", "Accept error: " + ec.message() +
                                               (isResourceShortage(ec) ? "; retrying in 50ms" : "; retrying"));
            }
            if (isResourceShortage(ec)) {
                backoff.expires_after(kAcceptBackoff);
                co_await backoff.async_wait(kUseTuple);
            }
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(net::socket_base::keep_alive(true), ignored);
        const auto executor = socket.get_executor();
        if (tls) {
            net::co_spawn(executor, ServeTlsConnection(std::move(socket), options.tls.get(), &connection, &state),
                          net::detached);
        } else {
            net::co_spawn(executor, ServeConnection(std::move(socket), &connection, &state), net::detached);
        }
    }
}

// The orderly stop: no new connections, requests in progress get a grace
// period, then every thread stops; at once when the last of them ends.
net::awaitable<void> HttpServer::Impl::drainAndStop() {
    (void)co_await state.drained.WaitFor(kStopGrace);
    threads.StopAll();
}

void HttpServer::Impl::beginStop() {
    if (stop_started.exchange(true)) return;
    state.BeginStopping();
    threads.PostToEach(&CloseIdleConnections);
    if (options.on_stop) options.on_stop();
    error_code ignored;
    if (acceptor.is_open()) ListenerClosing(acceptor.native_handle());
    acceptor.close(ignored);
    if (tls_acceptor.is_open()) ListenerClosing(tls_acceptor.native_handle());
    tls_acceptor.close(ignored);
    signals.cancel(ignored);
    net::co_spawn(control, drainAndStop(), net::detached);
}

namespace {

// Opens `acceptor` on `address`: the passed socket bound to it when sockets
// were passed, else a socket of its own. Sets `port` to the bound port.
base::Status openListener(tcp::acceptor& acceptor, const std::string& address, bool ipv4_only, std::uint16_t& port) {
    const std::string network(ListenNetwork(ipv4_only));
    const std::string prefix = "listen " + network + " " + address + ": ";
    const base::Result<ListenEndpoint> resolved = ResolveListenAddress(address, ipv4_only);
    if (!resolved.ok()) return resolved.error();
    const tcp::endpoint& endpoint = resolved.value().endpoint;

    error_code ec;
    if (SocketsWerePassed()) {
        // Whoever passed sockets holds the ports; binding one here as well
        // would serve a queue nobody else can reach.
        std::optional<PassedSocket> passed = TakePassedSocket(endpoint);
        if (!passed) return base::Error{prefix + "no passed socket is bound to this address"};
        const tcp protocol = passed->local.address().is_v6() ? tcp::v6() : tcp::v4();
        acceptor.assign(protocol, passed->fd, ec);
        if (ec) return base::Error{prefix + "passed socket " + DescribePassedSocket(*passed) + ": " + ec.message()};
        port = passed->local.port();
        ListenerOpened(acceptor.native_handle());
        return {};
    }
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return base::Error{prefix + "socket: " + ec.message()};
    if (endpoint.protocol() == tcp::v6()) {
        acceptor.set_option(net::ip::v6_only(!resolved.value().dual_stack), ec);
        if (ec) return base::Error{prefix + "setsockopt: " + ec.message()};
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return base::Error{prefix + "setsockopt: " + ec.message()};
    acceptor.bind(endpoint, ec);
    if (ec) return base::Error{prefix + "bind: " + ec.message()};
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Error{prefix + "listen: " + ec.message()};
    port = acceptor.local_endpoint(ec).port();
    ListenerOpened(acceptor.native_handle());
    return {};
}

}  // namespace

base::Result<HttpServer*> HttpServer::Open(ServerOptions options) {
    const std::string network(ListenNetwork(options.ipv4_only));
    const std::string prefix =
        "listen " + network + " " + (options.plain ? options.address : options.tls_address) + ": ";
    Impl* impl = nullptr;
    try {
        impl = new Impl(std::move(options));
    } catch (const boost::system::system_error& e) {
        // An I/O context's reactor could not get its descriptors.
        return base::Error{prefix + e.code().message()};
    }
    // A listener opened before a failure is taken out of the hand-over list
    // before it closes with the server.
    const auto fail = [impl](base::Error error) -> base::Result<HttpServer*> {
        if (impl->acceptor.is_open()) ListenerClosing(impl->acceptor.native_handle());
        delete impl;
        return error;
    };
    const ServerOptions& opts = impl->options;
    if (opts.plain) {
        const base::Status opened = openListener(impl->acceptor, opts.address, opts.ipv4_only, impl->port);
        if (!opened.ok()) return fail(opened.error());
    }
    if (opts.tls != nullptr) {
        const base::Status opened = openListener(impl->tls_acceptor, opts.tls_address, opts.ipv4_only, impl->tls_port);
        if (!opened.ok()) return fail(opened.error());
    }
    return new HttpServer(impl);
}

HttpServer::~HttpServer() {
    if (impl_->acceptor.is_open()) ListenerClosing(impl_->acceptor.native_handle());
    if (impl_->tls_acceptor.is_open()) ListenerClosing(impl_->tls_acceptor.native_handle());
    delete impl_;
}

base::Status HttpServer::Serve() {
    Impl& impl = *impl_;
    if (impl.options.handle_signals) {
        impl.signals.add(SIGTERM);
        impl.signals.add(SIGINT);
        if (impl.options.on_hangup) impl.signals.add(SIGHUP);
        impl.awaitSignal();
    }
    if (impl.acceptor.is_open()) {
        net::co_spawn(impl.control, impl.acceptLoop(impl.acceptor, impl.options.address, false), net::detached);
    }
    if (impl.tls_acceptor.is_open()) {
        net::co_spawn(impl.control, impl.acceptLoop(impl.tls_acceptor, impl.options.tls_address, true),
                      net::detached);
    }
    impl.threads.Run();
    if (impl.failure.has_value()) return *impl.failure;
    return {};
}

void HttpServer::Stop() {
    Impl* impl = impl_;
    net::post(impl->control, [impl] { impl->beginStop(); });
}

std::uint16_t HttpServer::port() const { return impl_->port; }
std::uint16_t HttpServer::tls_port() const { return impl_->tls_port; }

}  // namespace web
