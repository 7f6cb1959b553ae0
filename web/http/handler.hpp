// What the HTTP core asks of the layer above it: one function that answers a
// request held in a pooled context. The core frames and sends whatever the
// response writer holds; it knows nothing of routes or controllers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "web/context.hpp"

namespace web {

enum class HandlerEnd {
    kAnswer,              // send what the response writer holds
    kCloseWithoutAnswer,  // a failure passed on to the server: close, send nothing
};

// Runs on the connection's own task; the context is the request's alone.
using RequestHandler = boost::asio::awaitable<HandlerEnd> (*)(Context& ctx);

}  // namespace web
