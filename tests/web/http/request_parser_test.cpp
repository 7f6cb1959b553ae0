/*
 * Feeds raw HTTP/1.x messages to the request parser in pieces of a chosen size and checks either
 * the filled request or the error that stopped it. The helper parse() plays the socket: it asks
 * the parser for progress, and while the answer is need_more it puts the next piece into the
 * buffer. Body caps are arguments of parse(), while the memory budget is shared by the whole
 * process, so BudgetOf sets it for one test and puts it back. What a request draws from that
 * budget is held by the request itself and goes back when the request is destroyed.
 */
#include "web/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "web/http/memory_budget.hpp"

namespace {

namespace http = boost::beast::http;

struct Parsed {
    boost::system::error_code ec;  // of the whole message
    // Filled in place by the parser, and outlives it: its share of the memory budget stays held
    // until the whole Parsed goes away.
    web::Request request;
};

// Feeds `raw` in pieces of `step` bytes, as reads from a socket would.
Parsed parse(std::string_view raw, std::size_t step, std::size_t cap = 1024, std::size_t multipart_cap = 4096) {
    Parsed parsed;
    parsed.request.Reset();
    web::RequestParser parser(parsed.request, cap, multipart_cap);
    boost::beast::flat_buffer buffer;
    std::size_t at = 0;
    for (;;) {
        // The first call sees an empty buffer, which has to come back as need_more for the loop to
        // start feeding.
        parsed.ec = web::ParseBuffered(buffer, parser, true);
        // Success leaves here too: it is simply another result that is not need_more.
        if (parsed.ec != http::error::need_more) return parsed;
        // Input used up and the message still incomplete: need_more is handed to the caller.
        // Without this check substr would give empty pieces forever.
        if (at == raw.size()) return parsed;
        // substr shortens the last piece, so `at` advances by the piece and not by `step`: 10
        // bytes with a step of 7 arrive as 7 and then 3.
        const std::string_view piece = raw.substr(at, step);
        at += piece.size();
        // prepare() gives writable room, and only the bytes commit() is told of become readable to
        // the parser.
        buffer.commit(boost::asio::buffer_copy(buffer.prepare(piece.size()), boost::asio::buffer(piece)));
    }
}

TEST(RequestParser, ReadsHeadAndBodyWhateverTheReadSizes) {
    struct Case {
        std::string_view name;
        std::string_view raw;
        std::string_view method;
        std::string_view target;
        int version;
        std::string_view body;
        bool truncated;
    };
    // Cases hold views, so this string needs a name that outlives them. Its 2000 body bytes are
    // more than the default cap of 1024.
    const std::string long_body =
        "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'z');
    // The less obvious readings: a lower-case method is kept as sent, equal lengths count as one
    // whether in one field or two, and "Chunked" matches in any case when it is the last coding.
    const Case cases[] = {
        {"plain", "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a?b", 11, "", false},
        {"1.0 without host", "get / HTTP/1.0\r\n\r\n", "get", "/", 10, "", false},
        {"length", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "POST", "/p", 11, "hello", false},
        {"repeated equal lengths", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc",
         "POST", "/p", 11, "abc", false},
        {"chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "POST", "/p", 11, "abcde", false},
        {"beyond the cap", long_body, "POST", "/p", 11, std::string_view(), true},
    };
    for (const Case& c : cases) {
        // One byte at a time splits every line ending and chunk size, 7 cuts at uneven places, and
        // the full size delivers everything at once.
        for (const std::size_t step : {std::size_t{1}, std::size_t{7}, c.raw.size()}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(step));
            const Parsed parsed = parse(c.raw, step);
            ASSERT_FALSE(parsed.ec) << parsed.ec.message();
            EXPECT_EQ(parsed.request.method, c.method);
            EXPECT_EQ(parsed.request.target, c.target);
            EXPECT_EQ(parsed.request.version, c.version);
            EXPECT_EQ(parsed.request.body_truncated, c.truncated);
            // Going over the cap is not an error: the message is read to its end and the first
            // 1024 bytes are kept, which is why the case leaves its body column empty.
            if (c.truncated) {
                EXPECT_EQ(parsed.request.body, std::string(1024, 'z'));
            } else {
                EXPECT_EQ(parsed.request.body, c.body);
            }
        }
    }
}

TEST(RequestParser, MultipartBodiesKeepTheirOwnCap) {
    const std::string body(3000, 'm');
    // The 512 is the read size; the caps stay at their defaults. 3000 lies between 1024 and 4096,
    // so the body survives whole only if the multipart cap is the one applied.
    const Parsed parsed = parse("POST /p HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                "Content-Length: 3000\r\n\r\n" + body, 512);
    ASSERT_FALSE(parsed.ec) << parsed.ec.message();
    EXPECT_FALSE(parsed.request.body_truncated);
    EXPECT_EQ(parsed.request.body, body);
}

// Every one of these is answered 400 and closes the connection; which error
// the parser names does not matter, as long as the message is not read.
TEST(RequestParser, RefusesHeadersWithTwoReadings) {
    struct Case {
        std::string_view name;
        std::string_view raw;
    };
    const Case cases[] = {
        {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"coding with length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"length with coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
        {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"lengths differ", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
        {"lengths differ in one field", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\n"},
        {"no host in 1.1", "GET / HTTP/1.1\r\n\r\n"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
        {"version 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = parse(c.raw, c.raw.size());
        // need_more is an error code as well, so testing `ec` alone would accept a parser that
        // took the headers and was merely waiting for a body.
        EXPECT_TRUE(parsed.ec && parsed.ec != http::error::need_more) << parsed.ec.message();
    }
}

TEST(RequestParser, AHeaderBlockBeyondTheLimitIsRefused) {
    // The value alone is as long as the limit, so the request line and field names push the block
    // over it.
    const std::string raw = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(web::kHeaderLimit, 'h') + "\r\n\r\n";
    EXPECT_EQ(parse(raw, 4096).ec, http::error::header_limit);
}

// The request budget for one test, restored after it.
class BudgetOf {
public:
    // The old budget is read in the initializer, before the body overwrites it.
    explicit BudgetOf(std::size_t bytes) : saved_(web::RequestMemoryBudget()) { web::SetRequestMemoryBudget(bytes); }
    ~BudgetOf() { web::SetRequestMemoryBudget(saved_); }
    // A copy would restore the saved budget when it died, while the original was still in use.
    BudgetOf(const BudgetOf&) = delete;
    BudgetOf& operator=(const BudgetOf&) = delete;

private:
    std::size_t saved_;
};

// Builds a complete chunked request. Chunk sizes are written in hexadecimal, so a chunk_size of
// 8192 gives the size line "2000".
std::string chunkedBody(std::size_t chunks, std::size_t chunk_size) {
    std::string raw = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk_size);
    for (std::size_t i = 0; i < chunks; ++i) raw.append(size_line).append(chunk_size, 'c').append("\r\n");
    return raw.append("0\r\n\r\n");
}

TEST(RequestParser, BodiesDrawOnTheRequestMemoryBudget) {
    // The room is 204800 bytes. Twenty chunks of 8192 make 163840 and fit, forty make 327680 and
    // do not; 60000 header bytes fit with a body of 100000 but not with one of 150000.
    const BudgetOf budget(200 * 1024);
    struct Case {
        std::string_view name;
        std::string raw;
        std::size_t cap;
        bool refused;
        std::size_t kept;  // body bytes kept when not refused
        std::size_t min_held = 0;  // what the request's share holds at least, when not refused
    };
    const Case cases[] = {
        // A declared length is weighed before any of its body is read: the
        // body here never arrives, and the refusal still comes.
        {"declared past the room", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n", 1 << 20, true, 0},
        // Only what the cap keeps is weighed; the rest is dropped as read.
        {"declared past the room, kept within it",
         "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b'), 100000, false,
         100000},
        {"chunked growing past the room", chunkedBody(40, 8192), 1 << 20, true, 0},
        {"chunked within the room", chunkedBody(20, 8192), 1 << 20, false, 20 * 8192, 20 * 8192},
        {"chunked past the cap", chunkedBody(40, 8192), 100000, false, 100000, 100000},
        // Small pieces count from the first byte, or thousands of clients
        // could each hold them outside the budget.
        {"a small chunked body", chunkedBody(3, 1000), 1 << 20, false, 3000, 3000},
        {"a large header block", "GET /p HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'h') + "\r\n\r\n",
         1 << 20, false, 0, 60000},
        {"a large header block and a body", "POST /p HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'h') +
         "\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'), 1 << 20, false, 100000, 160000},
        {"a large header block and a body past the room", "POST /p HTTP/1.1\r\nHost: x\r\nX-Big: " +
         std::string(60000, 'h') + "\r\nContent-Length: 150000\r\n\r\n", 1 << 20, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = parse(c.raw, 1000, c.cap);
        if (c.refused) {
            // Running out of budget is reported with the same error as a body that is too long.
            EXPECT_EQ(parsed.ec, http::error::body_limit) << parsed.ec.message();
        } else {
            EXPECT_FALSE(parsed.ec) << parsed.ec.message();
            EXPECT_EQ(parsed.request.body.size(), c.kept);
            // The share may be larger than the bytes kept, so it is checked from below against
            // them and from above against the budget.
            EXPECT_GE(parsed.request.memory.held(), c.min_held);
            EXPECT_LE(parsed.request.memory.held(), 200u * 1024);
        }
        // `parsed` is still alive here, so this measures the budget with the request holding its
        // share. It dies at the end of each round, which gives the next case the full room.
        EXPECT_LE(web::RequestMemoryInUse(), 200u * 1024);
    }
    // Every share went back with its request.
    EXPECT_EQ(web::RequestMemoryInUse(), 0u);
}

}  // namespace
