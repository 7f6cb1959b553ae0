// Redis over a Unix socket, against real redis-servers that listen on a
// socket only: the counter store in both ways of reaching Redis, then the
// service binary with redisAddress naming the socket's path. What holds over
// TCP holds here, with the path in the texts: AUTH and SELECT, the dial's text
// while nothing is there and recovery once Redis is, connections left idle
// across a restart, the reply deadline.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

namespace net = boost::asio;
using models_testing::OutcomeText;
using models_testing::Counter;
using models_testing::Mode;
using models_testing::RunAwaitable;
using testsupport::HttpGet;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;
using namespace std::chrono_literals;

// A socket path in a fresh folder of the test's own, where nothing listens
// until the test starts a server there.
class UnixSocketTest : public ::testing::TestWithParam<Mode> {
protected:
    std::string path() const { return (dir_.path() / "redis.sock").string(); }
    RedisServer::UnixSocket socket() const { return {path()}; }

    testsupport::TempDir dir_{"quorvane-sock"};
};

class UnixSocketStoreTest : public UnixSocketTest {
protected:
    base::Result<std::int64_t> run(Counter& counter, std::string_view command) {
        return RunAwaitable(ctx_, counter.Run(command, "counter"));
    }
    std::unique_ptr<Counter> counterOn(std::string password = "", std::string db = "0",
                                       models_testing::CounterOptions options = {}) {
        return std::make_unique<Counter>(GetParam(), path(), std::move(password), std::move(db), options);
    }
    net::io_context ctx_;
};

TEST_P(UnixSocketStoreTest, CountsWithAuthAndSelect) {
    RedisServer redis(socket(), {"--requirepass", "s3cret"});
    auto counter = counterOn("s3cret", "1");
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "redis: nil reply");
    EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value 1");
    EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value 2");
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "value 2");
    EXPECT_EQ(counter->open(), 1);  // one connection served every call

    auto first_db = counterOn("s3cret", "0");
    EXPECT_EQ(OutcomeText(run(*first_db, "GET")), "redis: nil reply");  // the count went to database 1
    auto wrong = counterOn("guess", "1");
    EXPECT_EQ(OutcomeText(run(*wrong, "INCR")), "WRONGPASS invalid username-password pair or user is disabled.");
    EXPECT_EQ(wrong->open(), 0);
}

// No socket file gives one text, a file left by a server that died another;
// either way nothing is cached, and the next call dials again.
TEST_P(UnixSocketStoreTest, ASocketNobodyListensOnGivesTheDialTextUntilRedisIsThere) {
    auto counter = counterOn();
    const std::string missing = "dial unix " + path() + ": connect: no such file or directory";
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), missing);
    EXPECT_EQ(OutcomeText(run(*counter, "INCR")), missing);
    EXPECT_EQ(counter->open(), 0);

    RedisServer redis(socket());
    EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value 1");
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "value 1");

    redis.Stop();  // killed: its socket file stays behind
    auto fresh = counterOn();
    EXPECT_EQ(OutcomeText(run(*fresh, "GET")), "dial unix " + path() + ": connect: connection refused");
    EXPECT_EQ(fresh->open(), 0);
}

// Without the idle check the first call on each connection left idle across
// a restart on the same path fails with the socket's text; with it, the dead
// connections are found before anything is written to them.
TEST_P(UnixSocketStoreTest, ConnectionsIdleAcrossARestartFailOnceOrAreFoundDeadBeforeUse) {
    for (const bool idle_check : {false, true}) {
        SCOPED_TRACE(idle_check ? "idle check" : "no idle check");
        RedisServer redis(socket());
        auto counter = counterOn("", "0", {.idle_check = idle_check});
        if (models::RedisPool* borrowed = counter->pool()) {
            std::vector<models::RedisHandle> held;
            for (int i = 0; i < 3; ++i) held.push_back(RunAwaitable(ctx_, borrowed->Borrow()));
            for (const auto& handle : held) ASSERT_TRUE(handle.ok()) << handle.error().text;
        } else {
            ASSERT_EQ(OutcomeText(run(*counter, "GET")), "redis: nil reply");  // the one connection of this thread
        }
        const int leftover = counter->open();
        ASSERT_EQ(counter->idle(), static_cast<std::size_t>(leftover));
        redis.Stop();
        redis.Start();

        const std::vector<std::string> dead = {"EOF", "read unix " + path() + ": read: connection reset by peer",
                                               "write unix " + path() + ": write: broken pipe"};
        int next = 1;
        if (!idle_check) {
            for (int i = 0; i < leftover; ++i) {
                const std::string text = OutcomeText(run(*counter, "INCR"));
                EXPECT_NE(std::find(dead.begin(), dead.end(), text), dead.end()) << text;
            }
            EXPECT_EQ(counter->open(), 0);
        }
        EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value " + std::to_string(next++));
        EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value " + std::to_string(next++));
        EXPECT_EQ(counter->open(), 1);
        EXPECT_EQ(counter->figures().broken, static_cast<std::uint64_t>(leftover));
    }
}

// A paused server holds the reply back past the deadline; the connection
// goes, and once the server answers again a fresh one serves.
TEST_P(UnixSocketStoreTest, AServerThatHoldsTheReplyBackFailsTheCallAtTheReplyDeadline) {
    RedisServer redis(socket());
    ASSERT_EQ(redis.Command({"SET", "counter", "5"}), "+OK\r\n");
    auto counter = counterOn("", "0", {.dial = models_testing::kShortDeadlines});
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "value 5");

    // Paused for far longer than the deadline; a command from anyone waits.
    ASSERT_EQ(redis.Command({"CLIENT", "PAUSE", "2000", "ALL"}), "+OK\r\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "read unix " + path() + ": i/o timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, models_testing::kShortDeadlines.io_timeout);
    EXPECT_EQ(counter->open(), 0);

    ASSERT_EQ(redis.Command({"PING"}), "+PONG\r\n");  // answered once the pause is over
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "value 5");
    EXPECT_EQ(counter->open(), 1);
}

// The service binary with redisAddress naming the socket.
class UnixSocketServiceTest : public UnixSocketTest {
protected:
    std::string conf(std::string_view extra = "") const {
        std::string lines = GetParam() == Mode::kPipelined ? "redisPipelining = true\n" : "";
        lines += extra;
        return testsupport::CounterConf(path(), "prod", "0", lines);
    }
};

TEST_P(UnixSocketServiceTest, ContributionsFromManyClientsCountOnceEach) {
    RedisServer redis(socket());
    Service service(conf());
    const int port = service.port();
    EXPECT_EQ(testsupport::ContributeConcurrently({port, port, port, port}, 20), testsupport::OneTo(80));

    const auto read = HttpGet(service.port(), "/v1/second");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, testsupport::SuccessBody(80));
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$2\r\n80\r\n");
}

// The service starts without Redis and keeps serving: clients and the
// readiness probe get the dial's text until Redis listens on the path, and
// again while it is down; a restart on the same path is picked up.
TEST_P(UnixSocketServiceTest, ClientsAndReadinessGetTheDialTextWhileNothingListens) {
    const testsupport::HeldPort held;  // what would listen there is the administration server
    const int admin_port = held.port();
    Service service(conf("redisIdleCheck = true\nEnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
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

INSTANTIATE_TEST_SUITE_P(BothModes, UnixSocketStoreTest, ::testing::Values(Mode::kPool, Mode::kPipelined),
                         models_testing::ModeName);
INSTANTIATE_TEST_SUITE_P(BothModes, UnixSocketServiceTest, ::testing::Values(Mode::kPool, Mode::kPipelined),
                         models_testing::ModeName);

}  // namespace
