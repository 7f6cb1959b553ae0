// The codec's share of the hot path allocates nothing once a connection's
// buffers are warm: encoding into the reused write buffer, parsing a GET or
// INCR reply into the reused reply, and converting it. Own binary, because it
// replaces the global allocation functions to count calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "models/cache.hpp"
#include "models/resp.hpp"

namespace {
std::size_t g_allocs = 0;
}  // namespace

void* operator new(std::size_t n) {
    ++g_allocs;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(CounterRoundTripCodec, DoesNotAllocateOnceWarm) {
    std::string write_buffer;
    models::ReplyParser parser;
    const std::string_view key[] = {"hi:mirevol"};
    const std::string_view replies[] = {":42\r\n", "$5\r\n12345\r\n", "$-1\r\n"};
    auto roundTrip = [&](std::string_view bytes) {
        write_buffer.clear();
        models::AppendCommand(write_buffer, "INCR", key);
        parser.Reset();
        const auto progress = parser.Feed(bytes);
        EXPECT_EQ(progress.status, models::ReplyParser::Status::kDone);
        const auto value = models::ConvertCounterReply(&parser.reply());
        return value.ok() ? value.value() : -1;
    };
    for (const std::string_view bytes : replies) (void)roundTrip(bytes);  // warm the buffers

    const std::size_t before = g_allocs;
    EXPECT_EQ(roundTrip(replies[0]), 42);
    EXPECT_EQ(roundTrip(replies[1]), 12345);
    EXPECT_EQ(g_allocs, before);
}

}  // namespace
