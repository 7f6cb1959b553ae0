// The store outcomes a real redis-server can't produce ("no result", an error
// with no text, any error at all on GET), end to end: the service binary
// against a scripted peer, spoken to over real sockets.
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

namespace net = boost::asio;
using models_testing::FakePeer;
using testsupport::HttpResponse;
using testsupport::Service;

// The scripted peer on a thread of its own: the service is another process,
// and the test's thread blocks in its HTTP client.
class PeerThread {
public:
    explicit PeerThread(std::string reply)
        : peer_(ctx_, models_testing::AfterHandshake({std::move(reply)})),
          address_(peer_.address()),
          work_(net::make_work_guard(ctx_)),
          thread_([this] { ctx_.run(); }) {}
    ~PeerThread() { Stop(); }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    const std::string& address() const { return address_; }
    // After this the peer answers nothing more and received() may be read.
    void Stop() {
        if (!thread_.joinable()) return;
        work_.reset();
        ctx_.stop();
        thread_.join();
    }
    const std::vector<std::string>& received() const { return peer_.received(); }

private:
    net::io_context ctx_;
    FakePeer peer_;
    std::string address_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::thread thread_;
};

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
            PeerThread peer{std::string(c.reply)};
            // One I/O thread keeps both requests on the one pooled connection.
            Service service("appname = qtest\nrunmode = " + std::string(runmode) + "\nredisAddress = " +
                            peer.address() + "\nredisDb = 0\nioThreads = 1\n");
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
