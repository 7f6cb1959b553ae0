/*
 * Pins down, byte for byte, the line that AppendAccessRecord adds to a string for each layout
 * name. Tests start from the sample that Record builds, change the fields they are about and
 * compare the text. Expected times assume the tests' zone, two hours east of UTC, except in the
 * two tests at the end, which set TZ themselves and put it back before checking. Those two
 * therefore must not run alongside other code that reads local time in the same process.
 */
#include "logging/access_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/logging/test_util.hpp"

namespace {

std::int64_t Nanos(logging::TimePoint when) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// request_id and redis_wait_ns keep their defaults; the combined layout then writes the wait as a
// dash.
logging::AccessRecord Record(std::int64_t start_ns) {
    logging::AccessRecord record;
    record.remote_addr = "10.0.0.7";
    record.request_time_ns = start_ns;
    record.method = "POST";
    // The angle brackets, ampersand and quotes show what each layout escapes: Apache leaves them
    // all alone, JSON puts a backslash before the quotes, and the combined layout writes the
    // quotes as \x22.
    record.uri = "/v1/contribution?a=<b>&c=\"d\"";
    record.protocol = "HTTP/1.1";
    record.host = "svc.example:8080";
    record.status = 200;
    record.body_bytes = 0;
    record.elapsed_ns = 1'234'567;
    record.referer = "http://ref/";
    record.user_agent = "curl/8.0";
    record.remote_user = "";
    return record;
}

// This layout uses a 12-hour clock without an AM or PM mark: 15:04:05 becomes 03:04:05 and
// midnight becomes 12. Elapsed time is in seconds, rounded to six places, so 1,234,567 ns gives
// 0.001235.
TEST(AccessRecord, ApacheLayout) {
    struct Case {
        logging::TimePoint start;
        std::int64_t elapsed_ns;
        std::string want;
    };
    const std::vector<Case> cases = {
        {logtest::Local(2024, 3, 5, 15, 4, 5, 999), 1'234'567,
         "10.0.0.7 - - [05/Mar/2024 03:04:05] \"POST /v1/contribution?a=<b>&c=\"d\" HTTP/1.1 200 0\" 0.001235 "
         "http://ref/ curl/8.0\n"},
        {logtest::Local(2024, 12, 31, 0, 0, 9), 2'500'000'000,
         "10.0.0.7 - - [31/Dec/2024 12:00:09] \"POST /v1/contribution?a=<b>&c=\"d\" HTTP/1.1 200 0\" 2.500000 "
         "http://ref/ curl/8.0\n"},
        {logtest::Local(2024, 1, 9, 12, 30, 0), 0,
         "10.0.0.7 - - [09/Jan/2024 12:30:00] \"POST /v1/contribution?a=<b>&c=\"d\" HTTP/1.1 200 0\" 0.000000 "
         "http://ref/ curl/8.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        logging::AccessRecord record = Record(Nanos(c.start));
        record.elapsed_ns = c.elapsed_ns;
        std::string out;
        logging::AppendAccessRecord(out, record, "APACHE_FORMAT");
        EXPECT_EQ(out, c.want);
    }
}

TEST(AccessRecord, JsonLayoutInFieldOrder) {
    // The fraction is written without trailing zeros: .123456780 becomes .12345678. A whole
    // second, checked further down, has no fraction at all.
    const std::int64_t start = Nanos(logtest::Local(2024, 3, 5, 15, 4, 5)) + 123'456'780;
    logging::AccessRecord record = Record(start);
    record.user_agent = "agent \"x\"\n\x01";
    std::string out;
    logging::AppendAccessRecord(out, record, "JSON_FORMAT");
    EXPECT_EQ(out,
              R"({"remote_addr":"10.0.0.7","request_time":"2024-03-05T15:04:05.12345678+02:00",)"
              R"("request_method":"POST","request":"POST /v1/contribution?a=<b>&c=\"d\" HTTP/1.1",)"
              R"("server_protocol":"HTTP/1.1","host":"svc.example:8080","status":200,"body_bytes_sent":0,)"
              R"("elapsed_time":1234567,"http_referrer":"http://ref/","http_user_agent":"agent \"x\"\n\u0001",)"
              R"("remote_user":""})"
              "\n");

    std::string whole_second;
    // A layout name that is not known falls back to JSON.
    logging::AppendAccessRecord(whole_second, Record(Nanos(logtest::Local(2024, 3, 5, 15, 4, 5))), "anything");
    EXPECT_NE(whole_second.find(R"("request_time":"2024-03-05T15:04:05+02:00")"), std::string::npos) << whole_second;
}

// The combined layout: what log tools read, on the 24-hour clock with the
// zone's offset (the tests' zone is two hours east), then the request id and
// the Redis wait; no field can break the line or its quotes.
TEST(AccessRecord, CombinedLayout) {
    struct Case {
        const char* name;
        std::function<void(logging::AccessRecord&)> change;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a plain contribution", [](logging::AccessRecord&) {},
         "10.0.0.7 - - [05/Mar/2024:15:04:05 +0200] \"POST /v1/contribution?a=<b>&c=\\x22d\\x22 HTTP/1.1\" 200 28 "
         "\"http://ref/\" \"curl/8.0\" request_id=4bf92f3577b34da6a3ce929d0e0e4736 redis_time=0.012\n"},
        {"no Referer and no User-Agent",
         [](logging::AccessRecord& r) {
             // An empty field is written as a dash inside its quotes, so the line keeps the same
             // number of fields.
             r.referer = "";
             r.user_agent = "";
         },
         "10.0.0.7 - - [05/Mar/2024:15:04:05 +0200] \"POST /v1/contribution?a=<b>&c=\\x22d\\x22 HTTP/1.1\" 200 28 "
         "\"-\" \"-\" request_id=4bf92f3577b34da6a3ce929d0e0e4736 redis_time=0.012\n"},
        {"a quote, a backslash, control bytes and bytes past ASCII in the User-Agent",
         [](logging::AccessRecord& r) { r.user_agent = "a \"b\" \\c\n\x01\x7f\xc3\xa9"; },
         "10.0.0.7 - - [05/Mar/2024:15:04:05 +0200] \"POST /v1/contribution?a=<b>&c=\\x22d\\x22 HTTP/1.1\" 200 28 "
         "\"http://ref/\" \"a \\x22b\\x22 \\x5Cc\\x0A\\x01\\x7F\\xC3\\xA9\" request_id=4bf92f3577b34da6a3ce929d0e0e4736 "
         "redis_time=0.012\n"},
        {"HTTP/1.0, a 404 with its body, past noon, no Redis wait",
         [](logging::AccessRecord& r) {
             // The 999 at the end must not carry the time over into the next second.
             r.request_time_ns = Nanos(logtest::Local(2024, 12, 31, 23, 59, 9, 999));
             r.method = "GET";
             r.uri = "/nothing";
             r.protocol = "HTTP/1.0";
             r.status = 404;
             r.body_bytes = 19;
             // A negative wait means there was none and prints as a dash, distinct from a very
             // short wait, which prints as 0.000.
             r.redis_wait_ns = -1;
         },
         "10.0.0.7 - - [31/Dec/2024:23:59:09 +0200] \"GET /nothing HTTP/1.0\" 404 19 \"http://ref/\" \"curl/8.0\" "
         "request_id=4bf92f3577b34da6a3ce929d0e0e4736 redis_time=-\n"},
        {"a 500 after midnight; a wait of whole seconds, cut to milliseconds",
         [](logging::AccessRecord& r) {
             r.request_time_ns = Nanos(logtest::Local(2024, 1, 9, 0, 30, 0));
             r.status = 500;
             r.body_bytes = 61;
             // 3.000999999 s would round to 3.001; the expected 3.000 shows that digits past the
             // milliseconds are cut.
             r.redis_wait_ns = 3'000'999'999;
         },
         "10.0.0.7 - - [09/Jan/2024:00:30:00 +0200] \"POST /v1/contribution?a=<b>&c=\\x22d\\x22 HTTP/1.1\" 500 61 "
         "\"http://ref/\" \"curl/8.0\" request_id=4bf92f3577b34da6a3ce929d0e0e4736 redis_time=3.000\n"},
        {"a wait under a millisecond; a client that says odd things of itself",
         [](logging::AccessRecord& r) {
             // The address stands outside quotes in this layout, yet its quotes and newline are
             // escaped too, since a raw newline would split the record in two.
             r.remote_addr = "\"1.2.3.4\"\n";
             r.redis_wait_ns = 999'999;
         },
         "\\x221.2.3.4\\x22\\x0A - - [05/Mar/2024:15:04:05 +0200] \"POST /v1/contribution?a=<b>&c=\\x22d\\x22 "
         "HTTP/1.1\" 200 28 \"http://ref/\" \"curl/8.0\" request_id=4bf92f3577b34da6a3ce929d0e0e4736 "
         "redis_time=0.000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::AccessRecord record = Record(Nanos(logtest::Local(2024, 3, 5, 15, 4, 5, 678)));
        record.body_bytes = 28;
        record.request_id = "4bf92f3577b34da6a3ce929d0e0e4736";
        record.redis_wait_ns = 12'345'678;
        // Runs after the common values are set, so a case can override any of them, including the
        // start time and the wait.
        c.change(record);
        std::string out;
        logging::AppendAccessRecord(out, record, "COMBINED_FORMAT");
        EXPECT_EQ(out, c.want);
    }
}

TEST(AccessRecord, CombinedOffsetWestOfUtc) {
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv, and tested for null because
    // std::string cannot be built from one.
    const std::string previous = saved == nullptr ? "" : saved;
    ::setenv("TZ", "XST+3:30", 1);
    ::tzset();
    // This is 15:00:00.5 UTC on 5 March 2024. POSIX zone strings count hours west of UTC as
    // positive, so XST+3:30 lies 3:30 behind: the clock reads 11:30:00 and the offset is -0330.
    logging::AccessRecord record = Record(1'709'650'800'500'000'000);
    record.request_id = "id";
    std::string out;
    logging::AppendAccessRecord(out, record, "COMBINED_FORMAT");
    ::setenv("TZ", previous.c_str(), 1);
    ::tzset();
    EXPECT_EQ(out,
              "10.0.0.7 - - [05/Mar/2024:11:30:00 -0330] \"POST /v1/contribution?a=<b>&c=\\x22d\\x22 HTTP/1.1\" 200 0 "
              "\"http://ref/\" \"curl/8.0\" request_id=id redis_time=-\n");
}

TEST(AccessRecord, JsonTimeInUtcEndsWithZ) {
    const char* saved = std::getenv("TZ");
    const std::string previous = saved == nullptr ? "" : saved;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    std::string out;
    logging::AppendAccessRecord(out, Record(1'709'650'800'500'000'000), "JSON_FORMAT");
    ::setenv("TZ", previous.c_str(), 1);
    ::tzset();
    // A zero offset is written as Z, not +00:00, and half a second keeps a single digit.
    EXPECT_NE(out.find(R"("request_time":"2024-03-05T15:00:00.5Z")"), std::string::npos) << out;
}

}  // namespace
