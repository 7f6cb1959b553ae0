// Dispatch on a hand-filled pooled context, for the tests of what runs around
// actions: one request through web::Dispatch on an io_context of its own.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "web/context.hpp"
#include "web/dispatch.hpp"
#include "web/http/target.hpp"

namespace testdispatch {

// Resets the given context, fills in the request and runs web::Dispatch to its end on a local
// io_context, returning how the handler ended. The answer stays in ctx.response for the caller to
// read, until the next call resets it. An exception that escapes Dispatch fails the test.
inline web::HandlerEnd Run(web::Context& ctx, std::string_view method, std::string_view target,
                           std::vector<web::Field> headers = {}, std::string_view body = {}) {
    ctx.Reset();
    ctx.request.method = method;
    ctx.request.target = target;
    // Needs the target set above, which it reads from the request.
    EXPECT_TRUE(web::ParseRequestTarget(ctx.request)) << target;
    ctx.request.headers = std::move(headers);
    ctx.request.header_count = ctx.request.headers.size();
    ctx.request.body = body;
    ctx.request.remote_addr = "192.0.2.7:40000";
    boost::asio::io_context io;
    std::optional<web::HandlerEnd> end;
    boost::asio::co_spawn(io, web::Dispatch(ctx), [&end](std::exception_ptr failure, web::HandlerEnd result) {
        EXPECT_EQ(failure, nullptr);
        end = result;
    });
    io.run();
    EXPECT_TRUE(end.has_value());
    // If the coroutine never finished, the expectation above has already failed; the fallback only
    // avoids reading an empty optional.
    return end.value_or(web::HandlerEnd::kCloseWithoutAnswer);
}

inline std::vector<std::string> HeaderLines(const web::ResponseWriter& response) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < response.header_count(); ++i) {
        lines.push_back(response.headers()[i].name + ": " + response.headers()[i].value);
    }
    return lines;
}

}  // namespace testdispatch
