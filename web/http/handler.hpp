// What the HTTP core asks of the layer above it: one function that answers a
// request held in a pooled context. The core frames and sends whatever the
// response writer holds; it knows nothing of routes or controllers.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/context.hpp"
#include "web/http/byte_stream.hpp"

namespace web {

enum class HandlerEnd {
    kAnswer,              // send what the response writer holds
    kCloseWithoutAnswer,  // a failure passed on to the server: close, send nothing
    kHandOver,            // the connection goes to ctx.output.hand_over (below)
};

// Takes a connection over from the core for good, as a stream of events does.
// A handler that ends with kHandOver has put its taker in
// ctx.output.hand_over; the core frames the head the response writer holds,
// open-ended (no length, Connection: close), and gives the taker the
// connection's byte stream (plain or TLS: the taker cannot tell) and that
// head, unsent, on the connection's own thread. A taker dropped
// without Take (the client went away first) must give back whatever it
// reserved in its destructor.
class ConnectionTaker {
public:
    ConnectionTaker() = default;
    virtual ~ConnectionTaker() = default;
    ConnectionTaker(const ConnectionTaker&) = delete;
    ConnectionTaker& operator=(const ConnectionTaker&) = delete;

    // `head` lives only for the call.
    virtual void Take(std::unique_ptr<ByteStream> stream, std::string_view head) = 0;
    // A plain connection's non-blocking socket.
    void Take(boost::asio::ip::tcp::socket socket, std::string_view head) {
        Take(MakeTcpByteStream(std::move(socket)), head);
    }
};

// Runs on the connection's own task; the context is the request's alone.
using RequestHandler = boost::asio::awaitable<HandlerEnd> (*)(Context& ctx);

}  // namespace web
