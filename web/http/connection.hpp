// The connection loop: one coroutine per accepted connection reads its
// requests one after another into pooled contexts, hands each to the request
// handler and sends the framed answer from reused per-connection buffers. A
// slow client only holds its own coroutine, never a thread. The coroutine
// runs on the connection's own context, which one thread runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/shared_outcome.hpp"
#include "web/http/handler.hpp"

namespace web {

class TlsCredentials;  // web/http/tls_server.hpp

struct ConnectionSettings {
    RequestHandler handler = nullptr;
    // Bounds reading one request (and the idle wait before it) and writing
    // one answer, counted from the end of reading its request; 0 means none.
    std::int64_t timeout_seconds = 0;
    // Request body bytes kept; the rest is read and discarded (Request::body_truncated).
    std::size_t body_cap = 10 * 1024 * 1024;
    // The same for multipart/form-data bodies.
    std::size_t multipart_body_cap = 10 * 1024 * 1024;
    // Whether answers count in the request figures.
    bool count_requests = true;
};

// Shared by every connection of one server (on every I/O thread) and its
// stop sequence.
struct ServingState {
    // Set once a stop was asked for: answers then close their connection,
    // connections waiting for a new request are closed (CloseIdleConnections),
    // and a request that arrives meanwhile is answered while the drain lasts.
    std::atomic<bool> stopping{false};
    // Requests between the end of reading and the end of writing.
    std::atomic<int> active{0};
    // Set once both hold: stopping, and no request in progress; by whichever
    // of the two came second (both may try: the first Set stands).
    base::SharedOutcome<bool> drained;

    void BeginStopping();
    void RequestBegins() { active.fetch_add(1); }
    void RequestEnds();
};

// Closes the connections of the calling I/O thread that wait for a new
// request: run on each of a stopping server's threads, after BeginStopping.
void CloseIdleConnections();

// Serves `socket` until the client closes, a request cannot be read, an
// answer asks for the connection to close, or a deadline passes. `settings`
// and `state` belong to the server, which outlives every connection (its
// contexts, and with them the connection coroutines, go first).
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, const ConnectionSettings* settings,
                                             ServingState* state);

// The same over TLS, after a server handshake with the pair `credentials`
// holds when the client connects; the handshake must end within the read
// time-out, or 10 s without one. `credentials` outlives the connection.
boost::asio::awaitable<void> ServeTlsConnection(boost::asio::ip::tcp::socket socket, const TlsCredentials* credentials,
                                                const ConnectionSettings* settings, ServingState* state);

}  // namespace web
