// The HTTP/1.1 server: one listening socket whose accepted connections are
// spread over the I/O threads (web/http/io_threads.hpp) and served by the
// connection loop (web/http/connection.hpp), and the orderly stop. The request
// handler is passed in; the server knows nothing of what answers requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "web/http/handler.hpp"

namespace web {

class TlsCredentials;  // web/http/tls_server.hpp

struct ServerOptions {
    // "host:port", "[v6]:port", ":port" (all interfaces), or "" (port 80 on all interfaces).
    std::string address;
    bool ipv4_only = false;
    // Bounds reading one request (and the idle wait before it) and writing one
    // answer, counted from the end of reading its request; 0 means none.
    std::int64_t timeout_seconds = 0;
    // Request body bytes kept; the rest is read and discarded (Request::body_truncated).
    std::size_t body_cap = 10 * 1024 * 1024;
    // The same for multipart/form-data bodies, whose file parts may be larger
    // than any text form (they have their own memory budget).
    std::size_t multipart_body_cap = 10 * 1024 * 1024;
    RequestHandler handler = nullptr;  // required
    // SIGTERM and SIGINT stop serving in order (the service); tests call Stop().
    bool handle_signals = true;
    // With handle_signals: SIGHUP runs this, and a true outcome (a successor
    // took over the listening sockets) stops serving in order. None: SIGHUP
    // keeps its default action.
    std::function<boost::asio::awaitable<bool>()> on_hangup;
    // Run once when the stop begins (after accepting ends), on the server's
    // control thread while the I/O threads still run: for what lives outside
    // the requests, such as connections handed over by a handler.
    std::function<void()> on_stop;
    unsigned threads = 0;  // 0: one per core the process may run on
    // Whether answers count in the request figures (web/http/request_metrics.hpp);
    // a server that reports them leaves its own requests out.
    bool count_requests = true;
    // Whether the plain listener on `address` opens.
    bool plain = true;
    // HTTPS: a second listener on `tls_address` (the same forms as `address`)
    // whose connections are served over TLS with the pair `tls` holds when
    // they connect; none when `tls` is null.
    std::shared_ptr<TlsCredentials> tls;
    std::string tls_address;
};

class HttpServer {
public:
    // Opens the listening sockets (plain, TLS or both); nothing is accepted
    // before Serve. The error text names the address and the socket layer's
    // reason, e.g. "listen tcp :8080: bind: Address already in use".
    static base::Result<HttpServer*> Open(ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Accepts and serves until Stop (or a stop signal): then stops accepting,
    // lets requests in progress finish (at most a few seconds) and returns ok.
    // Returns the error when accepting fails for good.
    base::Status Serve();
    // Safe from any thread, also before Serve.
    void Stop();
    std::uint16_t port() const;
    std::uint16_t tls_port() const;

private:
    struct Impl;
    explicit HttpServer(Impl* impl) : impl_(impl) {}
    Impl* impl_;
};

}  // namespace web
