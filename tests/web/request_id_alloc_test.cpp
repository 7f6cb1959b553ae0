// A warm request gets its id without allocating: a made one is written into
// the room the last request's id left, and a proxy's is copied there.
#include "web/request_id.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/alloc_counter.hpp"

namespace {

TEST(RequestIdHotPath, DoesNotAllocateOnceWarm) {
    const auto trusted = web::TrustedProxies::Parse("127.0.0.1");
    ASSERT_TRUE(trusted.ok()) << trusted.error().text;
    web::Request request;
    request.remote_addr = "127.0.0.1:40000";
    request.headers.push_back({"X-Request-ID", "4bf92f3577b34da6a3ce929d0e0e4736"});
    request.headers.push_back({"User-Agent", "curl/8.0"});
    request.header_count = request.headers.size();
    // Warms the id's room and, with no header, the thread's generator.
    web::AssignRequestId(request, &trusted.value());
    request.header_count = 0;
    web::AssignRequestId(request, &trusted.value());
    for (const std::size_t headers : {std::size_t{2}, std::size_t{0}}) {
        SCOPED_TRACE(headers == 0 ? "made" : "taken");
        request.request_id.clear();
        request.header_count = headers;
        const std::size_t before = testsupport::ThreadAllocations();
        web::AssignRequestId(request, &trusted.value());
        EXPECT_EQ(testsupport::ThreadAllocations(), before);
        EXPECT_EQ(request.request_id.size(), 32u);
    }
}

}  // namespace
