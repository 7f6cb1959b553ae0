// What only a Unix socket has: a path where nothing listens, whether no file
// is there or the one a dead server left, for the counter store in both ways
// of reaching Redis and for the service binary. What holds over every
// transport is in redis_test.cpp.
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/integration/redis_transport.hpp"
#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

using redis_transport::Transport;
using redis_transport::TransportTest;
using testsupport::HttpGet;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;

// A socket path in a fresh folder of the test's own, where nothing listens
// until the test starts a server there.
class UnixSocketTest : public TransportTest {
protected:
    std::string path() const { return (dir_.path() / "redis.sock").string(); }
    RedisServer::UnixSocket socket() const { return {path()}; }

    testsupport::TempDir dir_{"quorvane-sock"};
};

// No socket file gives one text, a file left by a server that died another;
// either way nothing is cached, and the next call dials again.
TEST_P(UnixSocketTest, ASocketNobodyListensOnGivesTheDialTextUntilRedisIsThere) {
    auto counter = counterOn(path());
    const std::string missing = "dial unix " + path() + ": connect: no such file or directory";
    EXPECT_EQ(run(*counter, "GET"), missing);
    EXPECT_EQ(run(*counter, "INCR"), missing);
    EXPECT_EQ(counter->open(), 0);

    RedisServer redis(socket());
    EXPECT_EQ(run(*counter, "INCR"), "value 1");
    EXPECT_EQ(run(*counter, "GET"), "value 1");

    redis.Stop();  // killed: its socket file stays behind
    auto fresh = counterOn(path());
    EXPECT_EQ(run(*fresh, "GET"), "dial unix " + path() + ": connect: connection refused");
    EXPECT_EQ(fresh->open(), 0);
}

// The service starts without Redis and keeps serving: clients and the
// readiness probe get the dial's text until Redis listens on the path, and
// again while it is down; a restart on the same path is picked up.
TEST_P(UnixSocketTest, ServiceClientsAndReadinessGetTheDialTextWhileNothingListens) {
    const testsupport::HeldPort held;  // what would listen there is the administration server
    const int admin_port = held.port();
    Service service(testsupport::CounterConf(path(), "prod", "0",
                                             serviceLines() +
                                                 "redisIdleCheck = true\nEnableAdmin = true\nAdminAddr = "
                                                 "127.0.0.1\nAdminPort = " +
                                                 std::to_string(admin_port) + "\n"));
    const auto expect = [&](std::string_view target, int status, const std::string& body) {
        SCOPED_TRACE(target);
        const bool ready = target == "/readyz";
        const auto answer = ready ? HttpGet(admin_port, target) : HttpPost(service.port(), target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(answer->body, body);
    };
    const auto failed = [](const std::string& text) { return R"({"s":5,"m":")" + text + R"(","d":[]})"; };

    const std::string missing = "dial unix " + path() + ": connect: no such file or directory";
    expect("/v1/contribution", 500, failed(missing));
    expect("/readyz", 503, missing);

    RedisServer redis(socket());
    expect("/v1/contribution", 200, testsupport::SuccessBody(1));
    expect("/readyz", 200, "ok");

    // Killed, its socket file left behind; the idle check finds the pooled
    // connection dead, so the request dials and gets the refusal.
    redis.Stop();
    const std::string refused = "dial unix " + path() + ": connect: connection refused";
    expect("/v1/contribution", 500, failed(refused));
    expect("/readyz", 503, refused);

    redis.Start();  // empty again: nothing was saved
    expect("/v1/contribution", 200, testsupport::SuccessBody(1));
    expect("/readyz", 200, "ok");
}

INSTANTIATE_TEST_SUITE_P(Transports, UnixSocketTest, ::testing::ValuesIn(redis_transport::Ways({Transport::kUnix})),
                         redis_transport::WayName);

}  // namespace
