// The combined request record as the service binary writes it on standard
// error: the status and body bytes the client got (after compression; none
// for HEAD), the id a trusted proxy sent when it is well-formed and a made
// one otherwise, the time waited for Redis or "-" for a request that waited
// for none. No answer carries the id.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

std::string regexQuoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)");
}

TEST(RequestRecord, CombinedRecordsTellWhatTheClientGot) {
    testsupport::RedisServer redis;
    testsupport::Service service(testsupport::CounterConf(
        redis.address(), "prod", "0",
        "AccessLogs = true\nAccessLogsFormat = COMBINED_FORMAT\nLogOutputs = stderr,{\"level\":7}\n"
        "trustedProxies = 127.0.0.1\nEnableGzip = true\n"));
    constexpr const char* kMadeId = "[0-9a-f]{32}";
    constexpr const char* kWaited = R"(\d+\.\d{3})";
    struct Case {
        const char* name;
        std::string request_line;
        std::string headers;
        std::string id;       // a regular expression
        std::string waited;   // a regular expression
        bool head = false;
        bool gzip = false;
    };
    const std::vector<Case> cases = {
        {"a trusted proxy's id is kept", "POST /v1/contribution?case=1 HTTP/1.1",
         "Content-Length: 0\r\nX-Request-ID: a1-B2.c3:d4_e5\r\n", "a1-B2\\.c3:d4_e5", kWaited},
        {"a malformed id is replaced; the bytes are the compressed ones", "GET /v1/second?case=2 HTTP/1.1",
         "X-Request-ID: not\"one\r\nAccept-Encoding: gzip\r\n", kMadeId, kWaited, false, true},
        {"HTTP/1.0 and a contribution", "POST /v1/contribution?case=3 HTTP/1.0", "Content-Length: 0\r\n", kMadeId,
         kWaited},
        {"a HEAD answer sends no body", "HEAD /static/nothing?case=4 HTTP/1.1", "", kMadeId, "-", true},
        {"a page that is not there waited for no Redis", "GET /nothing?case=5 HTTP/1.1", "", kMadeId, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = testsupport::HttpExchange(
            service.port(), c.request_line + "\r\nHost: localhost\r\nConnection: close\r\n" + c.headers + "\r\n",
            c.head);
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->HasHeader("X-Request-ID")) << answer->raw;
        if (c.gzip) {
            EXPECT_EQ(answer->Header("Content-Encoding"), "gzip") << answer->raw;
        }
        if (c.head) {
            EXPECT_EQ(answer->body, "");
        }
        const std::regex record(R"( 127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] ")" +
                                regexQuoted(c.request_line) + "\" " + std::to_string(answer->status) + " " +
                                std::to_string(answer->body.size()) + R"( "-" "-" request_id=)" + c.id +
                                " redis_time=" + c.waited + "\n");
        const std::string mark = "case=" + c.request_line.substr(c.request_line.find("case=") + 5, 1) + " ";
        ASSERT_TRUE(testsupport::WaitFor([&] { return service.Stderr().find(mark) != std::string::npos; }))
            << service.Stderr();
        EXPECT_TRUE(std::regex_search(service.Stderr(), record)) << service.Stderr();
    }
}

}  // namespace
