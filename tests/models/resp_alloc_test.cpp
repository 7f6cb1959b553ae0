// The codec's share of the hot path allocates nothing once a connection's
// buffers are warm: encoding into the reused write buffer, parsing a GET or
// INCR reply into the reused reply, and converting it. Own binary, because it
// replaces the global allocation functions to count calls.
#include <gtest/gtest.h>

#include "tests/support/alloc_counter.hpp"

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "models/cache.hpp"
#include "models/resp.hpp"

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

    const std::size_t before = testsupport::ThreadAllocations();
    EXPECT_EQ(roundTrip(replies[0]), 42);
    EXPECT_EQ(roundTrip(replies[1]), 12345);
    EXPECT_EQ(testsupport::ThreadAllocations(), before);
}

}  // namespace
