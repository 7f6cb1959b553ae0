// The store outcomes a real redis-server can't produce ("no result", an error
// with no text, any error at all on GET), end to end: the service binary
// against a scripted peer, spoken to over real sockets.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

using models_testing::AfterHandshake;
using models_testing::PeerThread;
using testsupport::HttpResponse;
using testsupport::Service;

std::string statusLine(const HttpResponse& answer) { return answer.raw.substr(0, answer.raw.find("\r\n")); }

struct Case {
    const char* name;
    std::string_view reply;  // what the peer answers GET and INCR with
    std::string_view status_line;
    std::string_view compact;
    std::string_view indented;
};

constexpr Case kCases[] = {
    {"no result", "-no result\r\n", "HTTP/1.1 200 OK", R"({"s":2,"m":"no result","d":[]})",
     "{\n  \"s\": 2,\n  \"m\": \"no result\",\n  \"d\": []\n}"},
    {"empty text", "-\r\n", "HTTP/1.1 500 Internal Server Error", R"({"s":5,"m":"exec error","d":[]})",
     "{\n  \"s\": 5,\n  \"m\": \"exec error\",\n  \"d\": []\n}"},
    {"ordinary error", "-READONLY You can't write against a read only replica.\r\n",
     "HTTP/1.1 500 Internal Server Error",
     R"({"s":5,"m":"READONLY You can't write against a read only replica.","d":[]})",
     "{\n  \"s\": 5,\n  \"m\": \"READONLY You can't write against a read only replica.\",\n  \"d\": []\n}"},
};

TEST(EventOutcomes, EachStoreErrorAnswersItsWholeEnvelopeOnBothActionsInBothRunModes) {
    for (const char* runmode : {"prod", "dev"}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(runmode) + ": " + c.name);
            PeerThread peer(AfterHandshake({std::string(c.reply)}));
            // One I/O thread keeps both requests on the one pooled connection.
            Service service(testsupport::CounterConf(peer.address(), runmode, "0", "ioThreads = 1\n"));
            const std::string_view expected_body = std::string_view(runmode) == "prod" ? c.compact : c.indented;

            const auto read = testsupport::HttpGet(service.port(), "/v1/second");
            const auto added = testsupport::HttpPost(service.port(), "/v1/contribution");
            for (const auto* answer : {&read, &added}) {
                ASSERT_TRUE(*answer);
                EXPECT_EQ(statusLine(**answer), c.status_line);
                EXPECT_EQ((*answer)->Header("Content-Type"), "application/json; charset=utf-8");
                EXPECT_EQ((*answer)->Header("Content-Length"), std::to_string(expected_body.size()));
                EXPECT_EQ((*answer)->body, expected_body);
            }

            peer.Stop();
            const std::vector<std::string> expected_commands = {
                "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n"
                "*2\r\n$3\r\nGET\r\n$10\r\nhi:mirevol\r\n"
                "*2\r\n$4\r\nINCR\r\n$10\r\nhi:mirevol\r\n"};
            EXPECT_EQ(peer.received(), expected_commands);
        }
    }
}

}  // namespace
