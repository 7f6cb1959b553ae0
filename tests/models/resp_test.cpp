/*
 * Checks the RESP codec as pure text work, with no socket: encoding commands, parsing replies and
 * converting decimal text to integers. Parser tests mostly go through feedInChunks, which cuts the
 * input into pieces and re-offers unconsumed bytes, and describe, which turns the finished reply
 * tree into one string to compare. Tables of cases pair input bytes with the expected rendering or
 * the exact error text. One parser is reused within each test, so state left from an earlier reply
 * would show up in a later case.
 */
#include "models/resp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace {

using models::Reply;
using models::ReplyKind;
using models::ReplyParser;

using namespace std::string_literals;

// A compact, complete rendering of a reply, so whole trees compare as text.
std::string describe(const Reply& reply) {
    // Each kind gets its own word and the texts are quoted, so a status and a bulk string with the
    // same content, or an empty text and a nil, can't compare equal.
    switch (reply.kind) {
        case ReplyKind::kStatus: return "status " + base::Quoted(reply.text);
        case ReplyKind::kError: return "error " + base::Quoted(reply.text);
        case ReplyKind::kInteger: return "integer " + std::to_string(reply.integer);
        case ReplyKind::kBulk: return "bulk " + base::Quoted(reply.text);
        case ReplyKind::kNil: return "nil";
        case ReplyKind::kArray: {
            std::string out = "[";
            for (std::size_t i = 0; i < reply.elements.size(); ++i) {
                if (i > 0) out += ", ";
                // Recursion renders nested arrays in place, so an array holding an empty array
                // becomes "[[]]".
                out += describe(reply.elements[i]);
            }
            return out + "]";
        }
    }
    // Reached only if `kind` holds none of the values listed above.
    return "?";
}

// Stays at kNeedMore with an empty text when the input ends before the reply does.
struct Outcome {
    ReplyParser::Status status = ReplyParser::Status::kNeedMore;
    std::string text;       // describe(reply) or the error text
    std::string leftover;   // bytes not consumed when the parser stopped
};

// Feeds `input` in chunks of `chunk` bytes the way a connection does: bytes
// the parser did not consume are kept and offered again with the next chunk.
Outcome feedInChunks(ReplyParser& parser, std::string_view input, std::size_t chunk, bool render = true) {
    // Clears whatever the previous call left, including a failure, which would otherwise persist.
    parser.Reset();
    std::string pending;
    std::size_t offset = 0;
    Outcome outcome;
    for (;;) {
        // `chunk` must be at least 1: with 0 the offset would never advance, and an unfinished
        // reply would loop forever. The last piece is cut to what remains.
        const std::size_t take = std::min(chunk, input.size() - offset);
        pending.append(input.substr(offset, take));
        offset += take;
        const auto progress = parser.Feed(pending);
        // Only consumed bytes are dropped; the rest must come before the next piece for the parser
        // to see an unbroken stream.
        pending.erase(0, progress.consumed);
        outcome.status = progress.status;
        if (progress.status != ReplyParser::Status::kNeedMore || offset == input.size()) break;
    }
    // Joins the bytes the parser was offered but left alone with those it was never given, because
    // it stopped early.
    outcome.leftover = pending + std::string(input.substr(offset));
    // Callers with very large replies pass render = false and look at parser.reply() directly,
    // which avoids building a huge string.
    if (outcome.status == ReplyParser::Status::kDone && render) outcome.text = describe(parser.reply());
    if (outcome.status == ReplyParser::Status::kFailed) outcome.text = parser.error().text;
    return outcome;
}

TEST(AppendCommand, WritesAnArrayOfBulkStrings) {
    // Existing content must survive, because the command is appended to the buffer and doesn't
    // replace it.
    std::string out = "kept:";
    const std::string_view key_args[] = {"hi:mirevol"};
    models::AppendCommand(out, "INCR", key_args);
    // The array length counts the command name too: INCR and one key make *2.
    EXPECT_EQ(out, "kept:*2\r\n$4\r\nINCR\r\n$10\r\nhi:mirevol\r\n");

    out.clear();
    const std::string_view empty_arg[] = {""};
    models::AppendCommand(out, "SELECT", empty_arg);
    // An empty argument is still sent, as length 0 with its own CRLF, and still counts as an
    // element.
    EXPECT_EQ(out, "*2\r\n$6\r\nSELECT\r\n$0\r\n\r\n");

    out.clear();
    // The CRLF inside the argument needs no escaping, since the length in front of it, 4 bytes
    // here, tells the reader where it ends.
    const std::string_view binary[] = {"a\r\nb", "x"};
    models::AppendCommand(out, "SET", binary);
    EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$4\r\na\r\nb\r\n$1\r\nx\r\n");

    out.clear();
    models::AppendCommand(out, "PING", {});
    EXPECT_EQ(out, "*1\r\n$4\r\nPING\r\n");
}

// `expected` is the text describe() gives for the parsed bytes.
struct ReplyCase {
    std::string bytes;
    std::string expected;
};

// The row with a zero byte needs the s suffix: a plain literal would be cut at the zero. Its six
// payload bytes are a, CR, LF, b, the zero and c. A length of -1 gives nil for bulk strings and
// arrays alike, unlike a length of 0, which gives an empty value.
const std::vector<ReplyCase> kReplyCases = {
    {"+OK\r\n", "status \"OK\""},
    {"+\r\n", "status \"\""},
    {"-ERR wrong\r\n", "error \"ERR wrong\""},
    {"-\r\n", "error \"\""},
    {":0\r\n", "integer 0"},
    {":-42\r\n", "integer -42"},
    {":9223372036854775807\r\n", "integer 9223372036854775807"},
    {":-9223372036854775808\r\n", "integer -9223372036854775808"},
    {"$3\r\n123\r\n", "bulk \"123\""},
    {"$0\r\n\r\n", "bulk \"\""},
    {"$6\r\na\r\nb\0c\r\n"s, "bulk \"a\\r\\nb\\x00c\""},
    {"$-1\r\n", "nil"},
    {"*-1\r\n", "nil"},
    {"*0\r\n", "[]"},
    {"*3\r\n:1\r\n$1\r\nx\r\n$-1\r\n", "[integer 1, bulk \"x\", nil]"},
    {"*2\r\n*2\r\n+a\r\n-b\r\n*1\r\n*0\r\n", "[[status \"a\", error \"b\"], [[]]]"},
    {"*2\r\n*1\r\n$2\r\nab\r\n:5\r\n", "[[bulk \"ab\"], integer 5]"},
};

TEST(ReplyParser, ReadsEveryKindWhateverTheSplit) {
    ReplyParser parser;
    for (const ReplyCase& c : kReplyCases) {
        SCOPED_TRACE(base::Quoted(c.bytes));
        // Tries each piece size from one byte up to the whole reply, so splits also fall inside
        // lengths, payloads and CRLF pairs.
        for (std::size_t chunk = 1; chunk <= c.bytes.size(); ++chunk) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const Outcome outcome = feedInChunks(parser, c.bytes, chunk);
            ASSERT_EQ(outcome.status, ReplyParser::Status::kDone) << outcome.text;
            EXPECT_EQ(outcome.text, c.expected);
            // Nothing may be left over: the parser has to consume the final CRLF as well.
            EXPECT_EQ(outcome.leftover, "");
        }
    }
}

TEST(ReplyParser, StopsAtTheEndOfOneReply) {
    ReplyParser parser;
    parser.Reset();
    const auto progress = parser.Feed(":1\r\n+next\r\n");
    EXPECT_EQ(progress.status, ReplyParser::Status::kDone);
    // The 4 bytes are ":1" and its CRLF. The reply behind them must stay unconsumed, because it
    // belongs to the next command.
    EXPECT_EQ(progress.consumed, 4u);
    EXPECT_EQ(describe(parser.reply()), "integer 1");
}

// The shapes alternate between nested, flat and error, so elements or text surviving from the
// previous reply would appear in the rendering. Every input is shorter than 64 bytes and arrives
// in one piece.
TEST(ReplyParser, ReusesItsStorageAcrossReplies) {
    ReplyParser parser;
    EXPECT_EQ(feedInChunks(parser, "*2\r\n$3\r\nabc\r\n*1\r\n:1\r\n", 64).text, "[bulk \"abc\", [integer 1]]");
    EXPECT_EQ(feedInChunks(parser, "$2\r\n42\r\n", 64).text, "bulk \"42\"");
    EXPECT_EQ(feedInChunks(parser, "-ERR x\r\n", 64).text, "error \"ERR x\"");
    EXPECT_EQ(feedInChunks(parser, "*1\r\n+OK\r\n", 64).text, "[status \"OK\"]");
}

// Wraps the integer 7 in `depth` one-element arrays; depth 2 gives "*1", "*1", ":7", each with its
// CRLF, which describe() renders as "[[integer 7]]".
std::string nestedArrays(std::size_t depth) {
    std::string bytes;
    for (std::size_t i = 0; i < depth; ++i) bytes += "*1\r\n";
    return bytes + ":7\r\n";
}

TEST(ReplyParser, RejectsProtocolViolations) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    // With the type byte this is one byte over the limit, and the cases add another. One of them
    // has no line end at all, so the parser must give up on length alone and not wait for a CRLF.
    const std::string long_line = "+" + std::string(models::kMaxLineLength, 'a');
    // The size and element-count cases contain headers only, so the parser must refuse on the
    // announced length, before any payload or member arrives. The nested count case shows that the
    // limit covers the whole reply and not each array by itself.
    const std::vector<Case> cases = {
        {"\r\n", "protocol error: empty line"},
        {"+OK\n", "protocol error: line not terminated by CRLF"},
        {"+OK\rX\r\n", "protocol error: line not terminated by CRLF"},
        {"\n", "protocol error: line not terminated by CRLF"},
        {"?x\r\n", "protocol error: unknown reply type \"?\""},
        {"\x00\r\n"s, "protocol error: unknown reply type \"\\x00\""},
        {"OK\r\n", "protocol error: unknown reply type \"O\""},
        {":\r\n", "protocol error: bad integer"},
        {":12a\r\n", "protocol error: bad integer"},
        {":+1\r\n", "protocol error: bad integer"},
        {": 1\r\n", "protocol error: bad integer"},
        {":9223372036854775808\r\n", "protocol error: bad integer"},
        {"$\r\n", "protocol error: bad bulk length"},
        {"$-2\r\n", "protocol error: bad bulk length"},
        {"$3x\r\n", "protocol error: bad bulk length"},
        {"*\r\n", "protocol error: bad array length"},
        {"*-2\r\n", "protocol error: bad array length"},
        {"*1.5\r\n", "protocol error: bad array length"},
        {"$3\r\nabcd\r\n", "protocol error: bulk string not terminated by CRLF"},
        {"$3\r\nabc\n\r", "protocol error: bulk string not terminated by CRLF"},
        {"$3\r\nabc\rX", "protocol error: bulk string not terminated by CRLF"},
        {"*2\r\n:1\r\n\r\n", "protocol error: empty line"},
        {"*1\r\n$1\r\nab\r\n", "protocol error: bulk string not terminated by CRLF"},
        {"$67108864\r\n", "protocol error: reply too large"},
        {"$9223372036854775807\r\n", "protocol error: reply too large"},
        {"*1048576\r\n", "protocol error: too many elements"},
        {"*2\r\n*1048575\r\n", "protocol error: too many elements"},
        {nestedArrays(models::kMaxArrayDepth + 1), "protocol error: arrays nested too deeply"},
        {long_line + "a", "protocol error: line too long"},
        {long_line + "a\r\n", "protocol error: line too long"},
    };
    ReplyParser parser;
    for (const Case& c : cases) {
        // Cut to 40 bytes so that the very long lines don't flood a failure message.
        SCOPED_TRACE(base::Quoted(c.bytes.substr(0, 40)));
        // Byte by byte would take quadratic time on the long lines.
        const std::size_t small = c.bytes.size() > 1024 ? 4096 : 1;
        // Short inputs run in pieces of 1 and 3 bytes and then whole; long ones use 4096, 4098 and
        // whole. The error must be the same however the bytes arrive.
        for (const std::size_t chunk : {small, small + 2, c.bytes.size()}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const Outcome outcome = feedInChunks(parser, c.bytes, chunk);
            ASSERT_EQ(outcome.status, ReplyParser::Status::kFailed) << outcome.text;
            EXPECT_EQ(outcome.text, c.error);
            // A failed parser stays failed.
            EXPECT_EQ(parser.Feed("+OK\r\n").status, ReplyParser::Status::kFailed);
        }
    }
}

TEST(ReplyParser, AcceptsRepliesUpToTheBounds) {
    ReplyParser parser;
    // The deepest nesting allowed.
    std::string expected = "integer 7";
    // Builds the expected text from the inside out, one pair of brackets for each array level.
    for (std::size_t i = 0; i < models::kMaxArrayDepth; ++i) expected = "[" + expected + "]";
    // Each header is 4 bytes, so pieces of 5 make the split move through the headers instead of
    // falling at the same place each time.
    EXPECT_EQ(feedInChunks(parser, nestedArrays(models::kMaxArrayDepth), 5).text, expected);

    // The longest line allowed.
    const std::string line = "+" + std::string(models::kMaxLineLength - 1, 'a');
    const Outcome long_status = feedInChunks(parser, line + "\r\n", 4096);
    ASSERT_EQ(long_status.status, ReplyParser::Status::kDone) << long_status.text;
    // The limit counts the type byte but not the CRLF, so the text itself is one byte shorter than
    // the limit.
    EXPECT_EQ(parser.reply().text.size(), models::kMaxLineLength - 1);

    // A large bulk string arriving in small reads.
    const std::string payload(5 * 1024 * 1024 + 3, 'z');
    const std::string bulk = "$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
    // The payload is 5242883 bytes, far more than one 4096-byte piece, so it must be gathered over
    // many calls to Feed.
    ASSERT_EQ(feedInChunks(parser, bulk, 4096, false).status, ReplyParser::Status::kDone);
    EXPECT_EQ(parser.reply().text, payload);

    // The most elements one reply may hold: the array itself plus its members.
    const std::int64_t members = models::kMaxReplyElements - 1;
    // Together with the outer array the members reach the limit exactly; one more member would be
    // too many.
    std::string many = "*" + std::to_string(members) + "\r\n";
    for (std::int64_t i = 0; i < members; ++i) many += ":1\r\n";
    ASSERT_EQ(feedInChunks(parser, many, 1 << 16, false).status, ReplyParser::Status::kDone);
    EXPECT_EQ(parser.reply().elements.size(), static_cast<std::size_t>(members));
}

// More lenient than the parser's integer replies: a leading plus is accepted here, while ":+1" is
// a protocol error there.
TEST(ParseInt64, AcceptsOnlyPlainDecimal) {
    struct Case {
        std::string text;
        // Empty when the text must be refused; `error` is compared only then.
        std::optional<std::int64_t> value;
        std::string error;
    };
    // Range is judged by value and not by length: 27 digits with leading zeros still give 9.
    // Syntax comes first, so an oversized number followed by x is reported as invalid syntax, not
    // as out of range. The negative limit reaches one further than the positive:
    // 9223372036854775808 is accepted only with a minus.
    const std::vector<Case> cases = {
        {"-5", -5, ""},
        {"+7", 7, ""},
        {"007", 7, ""},
        {"0", 0, ""},
        {"-0", 0, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"000000000000000000000000009", 9, ""},
        {"", std::nullopt, "ParseInt64: parsing \"\": invalid syntax"},
        {"+", std::nullopt, "ParseInt64: parsing \"+\": invalid syntax"},
        {"-", std::nullopt, "ParseInt64: parsing \"-\": invalid syntax"},
        {"+-7", std::nullopt, "ParseInt64: parsing \"+-7\": invalid syntax"},
        {" 7", std::nullopt, "ParseInt64: parsing \" 7\": invalid syntax"},
        {"7 ", std::nullopt, "ParseInt64: parsing \"7 \": invalid syntax"},
        {"7.0", std::nullopt, "ParseInt64: parsing \"7.0\": invalid syntax"},
        {"1_000", std::nullopt, "ParseInt64: parsing \"1_000\": invalid syntax"},
        {"0x1f", std::nullopt, "ParseInt64: parsing \"0x1f\": invalid syntax"},
        {"1e3", std::nullopt, "ParseInt64: parsing \"1e3\": invalid syntax"},
        {"\xd9\xa3", std::nullopt, "ParseInt64: parsing \"\xd9\xa3\": invalid syntax"},
        {"9223372036854775808", std::nullopt, "ParseInt64: parsing \"9223372036854775808\": value out of range"},
        {"-9223372036854775809", std::nullopt, "ParseInt64: parsing \"-9223372036854775809\": value out of range"},
        {"99999999999999999999999", std::nullopt, "ParseInt64: parsing \"99999999999999999999999\": value out of range"},
        {"99999999999999999999999x", std::nullopt, "ParseInt64: parsing \"99999999999999999999999x\": invalid syntax"},
        {"7\"\n\x01", std::nullopt, "ParseInt64: parsing \"7\\\"\\n\\x01\": invalid syntax"},
        // Server texts escape only what would hide or break the line: a no-break
        // space stands as it is, a noncharacter and a stray byte do not.
        {"7\xc2\xa0", std::nullopt, "ParseInt64: parsing \"7\xc2\xa0\": invalid syntax"},
        {"7\xef\xbf\xbe\xff", std::nullopt, "ParseInt64: parsing \"7\\ufffe\\xff\": invalid syntax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::Quoted(c.text));
        const auto result = models::ParseInt64(c.text);
        if (c.value) {
            // The streamed message is evaluated only when the assertion fails, so error() isn't
            // called on a successful result.
            ASSERT_TRUE(result.ok()) << result.error().text;
            EXPECT_EQ(result.value(), *c.value);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().text, c.error);
        }
    }
}

}  // namespace
