// Redis going away under the service binary: after a restart of the server,
// the pooled connections it left behind fail at most once each, with the
// socket layer's text, and then every contribution is counted again.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using testsupport::HttpClient;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;

constexpr std::string_view kSuccess = R"({"s":1,"m":"success","d":)";

// The value of a compact success envelope; -1 for any other body.
long long valueOf(const std::string& body) {
    if (!body.starts_with(kSuccess) || !body.ends_with('}')) return -1;
    return std::stoll(body.substr(kSuccess.size(), body.size() - kSuccess.size() - 1));
}

// What a request on a connection the old server left behind may answer.
bool isLostConnectionText(const std::string& body) {
    const std::string prefix = R"({"s":5,"m":")";
    if (!body.starts_with(prefix)) return false;
    const std::string text = body.substr(prefix.size(), body.find('"', prefix.size()) - prefix.size());
    return text == "EOF" || text.ends_with(": connection reset by peer") || text.ends_with(": broken pipe");
}

TEST(FaultRedis, ARestartFailsEachLeftoverConnectionAtMostOnceThenCountingGoesOn) {
    RedisServer redis;
    Service service("appname = qtest\nrunmode = prod\nredisAddress = " + redis.address() + "\nredisDb = 0\n");
    // Eight requests at once leave up to eight connections in the pool.
    constexpr int kClients = 8;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&service] {
            HttpClient client(service.port());
            client.Send("POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
            (void)client.Read();
        });
    }
    for (auto& t : clients) t.join();
    ASSERT_EQ(redis.Command({"GET", "hi:mirevol"}), "$1\r\n8\r\n");

    redis.Stop();
    redis.Start();  // same port, empty: the count starts again at 1

    int failures = 0;
    long long last = 0;
    for (int i = 0; i < 40; ++i) {
        const auto answer = HttpPost(service.port(), "/v1/contribution");
        ASSERT_TRUE(answer);
        if (answer->status == 500) {
            SCOPED_TRACE(answer->body);
            EXPECT_EQ(last, 0) << "a failure after counting had resumed";
            EXPECT_TRUE(isLostConnectionText(answer->body));
            ++failures;
            continue;
        }
        ASSERT_EQ(answer->status, 200) << answer->body;
        EXPECT_EQ(valueOf(answer->body), last + 1);
        last = valueOf(answer->body);
    }
    RecordProperty("failed_after_restart", failures);
    EXPECT_LE(failures, kClients);
    EXPECT_EQ(last, 40 - failures);
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$" + std::to_string(std::to_string(last).size()) + "\r\n" +
                                                          std::to_string(last) + "\r\n");
}

}  // namespace
