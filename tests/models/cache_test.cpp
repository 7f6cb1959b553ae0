/*
 * Checks how models::ConvertCounterReply turns a Redis reply into a 64-bit counter value or an
 * error text. Raw protocol bytes go through a real ReplyParser first, so the cases cover parsing
 * and conversion together. Error replies and round-trip failures take the overload for
 * base::Error, the others the one for a parsed reply.
 */
#include "models/cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "models/resp.hpp"

namespace {

using models::ReplyParser;

// The counter's value for a reply given as the bytes a server would send.
base::Result<std::int64_t> convertBytes(const std::string& bytes) {
    ReplyParser parser;
    parser.Reset();
    const auto progress = parser.Feed(bytes);
    EXPECT_EQ(progress.status, ReplyParser::Status::kDone);
    // Leftover bytes would mean that a case's length prefix disagrees with its text.
    EXPECT_EQ(progress.consumed, bytes.size());
    const models::Reply& reply = parser.reply();
    // A connection hands a server error reply over as the round trip's error.
    if (reply.kind == models::ReplyKind::kError) return models::ConvertCounterReply(base::Error{reply.text});
    return models::ConvertCounterReply(&reply);
}

TEST(ConvertCounterReply, FollowsTheFirstRuleThatApplies) {
    struct Case {
        std::string bytes;
        // Without a value the case expects a failure with exactly the text in error, which may
        // itself be empty.
        std::optional<std::int64_t> value;
        std::string error;
    };
    // The reply's kind decides before its content: "+7" is refused as a status, while the bulk
    // string "007" is parsed as 7. The bulk 9223372036854775808 is one above the largest int64,
    // hence out of range.
    const std::vector<Case> cases = {
        {":1\r\n", 1, ""},
        {":-9223372036854775808\r\n", INT64_MIN, ""},
        {"$2\r\n-5\r\n", -5, ""},
        {"$2\r\n+7\r\n", 7, ""},
        {"$3\r\n007\r\n", 7, ""},
        {"$2\r\n 7\r\n", std::nullopt, "ParseInt64: parsing \" 7\": invalid syntax"},
        {"$3\r\n7.0\r\n", std::nullopt, "ParseInt64: parsing \"7.0\": invalid syntax"},
        {"$0\r\n\r\n", std::nullopt, "ParseInt64: parsing \"\": invalid syntax"},
        {"$19\r\n9223372036854775808\r\n", std::nullopt,
         "ParseInt64: parsing \"9223372036854775808\": value out of range"},
        {"$-1\r\n", std::nullopt, "redis: nil reply"},
        {"*-1\r\n", std::nullopt, "redis: nil reply"},
        {"+OK\r\n", std::nullopt, "unexpected reply type: status"},
        {"+7\r\n", std::nullopt, "unexpected reply type: status"},
        {"*1\r\n:7\r\n", std::nullopt, "unexpected reply type: array"},
        {"*0\r\n", std::nullopt, "unexpected reply type: array"},
        {"-ERR value is not an integer or out of range\r\n", std::nullopt,
         "ERR value is not an integer or out of range"},
        {"-no result\r\n", std::nullopt, "no result"},
        {"-\r\n", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::Quoted(c.bytes));
        const base::Result<std::int64_t> result = convertBytes(c.bytes);
        if (c.value) {
            ASSERT_TRUE(result.ok()) << result.error().text;
            EXPECT_EQ(result.value(), *c.value);
        } else {
            ASSERT_FALSE(result.ok()) << result.value();
            EXPECT_EQ(result.error().text, c.error);
        }
    }
}

TEST(ConvertCounterReply, PassesAnyRoundTripErrorUnchanged) {
    // These texts come from the connection, not the server, and must come out without any prefix
    // or rewording.
    for (const std::string text : {"EOF", "connection pool exhausted", "read tcp 1.2.3.4:5->6.7.8.9:6379: i/o timeout"}) {
        const auto result = models::ConvertCounterReply(base::Error{text});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, text);
    }
}

}  // namespace
