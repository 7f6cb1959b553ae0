// The counter store against real redis-servers over each transport (a TCP
// address, a Unix socket, TLS) in both ways of reaching Redis (a borrowed
// connection per command, or the thread's pipelined connection): what holds
// for every transport runs in all six, with each transport's own texts;
// what needs a TCP address (host names, ports, connects) runs over TCP and
// TLS; the faults a real server can't produce come from a scripted peer over
// TCP. What only one transport has (TLS verification, a socket path nobody
// listens on) is in redis_tls_test.cpp and redis_unix_test.cpp.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "models/cache.hpp"
#include "models/dial.hpp"
#include "models/pipeline.hpp"
#include "models/redis_pool.hpp"
#include "settings/store.hpp"
#include "tests/integration/redis_transport.hpp"
#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

namespace net = boost::asio;
using models::RedisPool;
using models_testing::Counter;
using models_testing::FakePeer;
using models_testing::Mode;
using models_testing::OutcomeText;
using models_testing::RunAwaitable;
using redis_transport::Transport;
using redis_transport::TransportTest;
using redis_transport::Ways;
using testsupport::HttpGet;
using testsupport::RedisServer;
using testsupport::Service;
using namespace std::chrono_literals;

std::string uniqueKey() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("quorvane:models:") + info->test_suite_name() + "." + info->name();
}

// On the transport's shared server, under a key of the test's own.
class RedisStoreTest : public TransportTest {
protected:
    void SetUp() override {
        key_ = uniqueKey();
        redis({"DEL", key_});
        counter_ = counterOn(shared().address());
    }
    void TearDown() override { redis({"DEL", key_}); }

    std::string redis(const std::vector<std::string>& args) const { return shared().Command(args); }
    std::string get() { return run(*counter_, "GET", key_); }
    std::string incr() { return run(*counter_, "INCR", key_); }

    std::string key_;
    std::unique_ptr<Counter> counter_;
};

TEST_P(RedisStoreTest, GetOfAMissingKeyIsTheNilError) {
    EXPECT_EQ(get(), "redis: nil reply");
}

TEST_P(RedisStoreTest, IncrOfAMissingKeyYieldsOneAndCreatesIt) {
    EXPECT_EQ(incr(), "value 1");
    EXPECT_EQ(redis({"GET", key_}), "$1\r\n1\r\n");
    EXPECT_EQ(incr(), "value 2");
    EXPECT_EQ(get(), "value 2");
    EXPECT_EQ(counter_->open(), 1);  // one connection served every call
}

TEST_P(RedisStoreTest, StoredValuesReadAsSignedIntegersOrFail) {
    struct Case {
        std::string stored;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"-5", "value -5"},
        {"+7", "value 7"},
        {"007", "value 7"},
        {" 7", "ParseInt64: parsing \" 7\": invalid syntax"},
        {"7.0", "ParseInt64: parsing \"7.0\": invalid syntax"},
        {"", "ParseInt64: parsing \"\": invalid syntax"},
        {"9223372036854775808", "ParseInt64: parsing \"9223372036854775808\": value out of range"},
        {"-9223372036854775808", "value -9223372036854775808"},
        {"x\"\x01\xff", "ParseInt64: parsing \"x\\\"\\x01\\xff\": invalid syntax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(redis({"SET", key_, c.stored}), "+OK\r\n");
        EXPECT_EQ(get(), c.expected);
    }
    EXPECT_EQ(counter_->open(), 1);
}

TEST_P(RedisStoreTest, IncrAtTheMaximumFailsWithTheServersTextAndKeepsTheValue) {
    ASSERT_EQ(redis({"SET", key_, "9223372036854775807"}), "+OK\r\n");
    EXPECT_EQ(incr(), "ERR increment or decrement would overflow");
    EXPECT_EQ(redis({"GET", key_}), "$19\r\n9223372036854775807\r\n");
    // A server error reply leaves the connection healthy: the next call reuses it.
    EXPECT_EQ(counter_->idle(), 1u);
    EXPECT_EQ(get(), "value 9223372036854775807");
    EXPECT_EQ(counter_->open(), 1);
}

TEST_P(RedisStoreTest, KeysOfOtherTypesOrTextGiveTheServersErrors) {
    ASSERT_EQ(redis({"RPUSH", key_, "x"}), ":1\r\n");
    EXPECT_EQ(incr(), "WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(get(), "WRONGTYPE Operation against a key holding the wrong kind of value");
    ASSERT_EQ(redis({"DEL", key_}), ":1\r\n");
    ASSERT_EQ(redis({"SET", key_, "abc"}), "+OK\r\n");
    EXPECT_EQ(incr(), "ERR value is not an integer or out of range");
}

TEST_P(RedisStoreTest, SelectsTheConfiguredDatabase) {
    auto db1 = counterOn(shared().address(), "", "1");
    EXPECT_EQ(run(*db1, "INCR", key_), "value 1");
    EXPECT_EQ(get(), "redis: nil reply");  // database 0 doesn't have it
    EXPECT_EQ(run(*db1, "GET", key_), "value 1");
    EXPECT_EQ(run(*db1, "INCR", key_), "value 2");
    // Clean up database 1 through a connection of its own.
    const std::string address = shared().address();
    RedisPool cleaner(models_testing::DialRoutineFor(
        address, "", "1",
        transport() == Transport::kTls ? redis_transport::TlsContextFor(redis_transport::Trusting(), address) : nullptr));
    auto handle = RunAwaitable(ctx_, cleaner.Borrow());
    ASSERT_TRUE(handle.ok()) << handle.error().text;
    const std::string_view args[] = {key_};
    EXPECT_TRUE(RunAwaitable(ctx_, handle.Execute("DEL", args)).ok());
}

TEST_P(RedisStoreTest, DatabaseTextsTheServerRejectsFailEveryDial) {
    struct Case {
        std::string db;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"99", "ERR DB index is out of range"},
        {"-1", "ERR DB index is out of range"},
        {"", "ERR value is not an integer or out of range"},
        {"one", "ERR value is not an integer or out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        auto counter = counterOn(shared().address(), "", c.db);
        EXPECT_EQ(run(*counter, "INCR", key_), c.error);
        EXPECT_EQ(run(*counter, "GET", key_), c.error);
        EXPECT_EQ(counter->open(), 0);
    }
    EXPECT_EQ(redis({"EXISTS", key_}), ":0\r\n");
}

TEST_P(RedisStoreTest, AuthAgainstAServerWithoutAPasswordFailsWithItsText) {
    auto counter = counterOn(shared().address(), "secret", "0");
    EXPECT_EQ(run(*counter, "INCR", key_),
              "ERR AUTH <password> called without any password configured for the default user. "
              "Are you sure your configuration is correct?");
    EXPECT_EQ(counter->open(), 0);
}

// One dial per connection (over TLS one handshake); later calls reuse it,
// and nothing the server sends after the handshake (TLS session tickets)
// is a reason for the idle check to drop the connection.
TEST_P(RedisStoreTest, OneDialServesEveryCallWithOrWithoutTheIdleCheck) {
    for (const bool idle_check : {false, true}) {
        SCOPED_TRACE(idle_check ? "idle check" : "no idle check");
        auto counter = counterOn(shared().address(), "", "0", {.idle_check = idle_check});
        const int before = idle_check ? 3 : 0;
        EXPECT_EQ(run(*counter, "INCR", key_), "value " + std::to_string(before + 1));
        std::this_thread::sleep_for(50ms);  // whatever the server sends after the handshake has arrived
        EXPECT_EQ(run(*counter, "INCR", key_), "value " + std::to_string(before + 2));
        EXPECT_EQ(run(*counter, "INCR", key_), "value " + std::to_string(before + 3));
        EXPECT_EQ(run(*counter, "GET", key_), "value " + std::to_string(before + 3));
        EXPECT_EQ(counter->figures().dials, 1u);
        EXPECT_EQ(counter->figures().broken, 0u);
    }
}

TEST_P(RedisStoreTest, ManyTasksOnManyThreadsShareTheConnectionsAndEachIncrementIsSeenOnce) {
    constexpr int kTasks = 50;
    constexpr int kCallsEach = 20;
    constexpr int kThreads = 4;
    // The pool serves strands on threads sharing one context; a pipeline
    // serves contexts run by one thread each, as the I/O threads are.
    const bool pipelined = mode() == Mode::kPipelined;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (int i = 0; i < (pipelined ? kThreads : 1); ++i) contexts.push_back(std::make_unique<net::io_context>());
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    for (const auto& context : contexts) work.push_back(net::make_work_guard(*context));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&context = *contexts[static_cast<std::size_t>(i) % contexts.size()]] { context.run(); });
    }
    // Declared after the contexts its sockets belong to, so it goes first.
    models_testing::CounterOptions options;
    if (transport() == Transport::kTls) {
        // The first handshake that verifies against the CA's certificate
        // makes OpenSSL fill in data it keeps on that certificate, and first
        // handshakes on several threads at once race on it (ThreadSanitizer
        // reports it in libcrypto). This test is about the client's
        // connections, not that: the first handshake is made here, before
        // the threads start. Filling the data in when the context is made
        // would spare the service's I/O threads the same race.
        options.tls = redis_transport::TlsContextFor(redis_transport::Trusting(), shared().address());
        auto first = counterOn(shared().address(), "", "0", options);
        ASSERT_EQ(run(*first, "GET", key_), "redis: nil reply");
    }
    auto counter = counterOn(shared().address(), "", "0", options);

    std::mutex mutex;
    std::vector<std::int64_t> values;
    std::vector<std::string> errors;
    std::atomic<int> finished = 0;
    for (int task = 0; task < kTasks; ++task) {
        net::io_context& context = *contexts[static_cast<std::size_t>(task) % contexts.size()];
        const net::any_io_executor executor =
            pipelined ? net::any_io_executor(context.get_executor()) : net::any_io_executor(net::make_strand(context));
        net::co_spawn(
            executor,
            [&]() -> net::awaitable<void> {
                for (int call = 0; call < kCallsEach; ++call) {
                    const auto result = co_await counter->Run("INCR", key_);
                    std::lock_guard lock(mutex);
                    if (result.ok()) {
                        values.push_back(result.value());
                    } else {
                        errors.push_back(result.error().text);
                    }
                }
                ++finished;
            },
            net::detached);
    }
    const bool all_done = testsupport::WaitFor([&] { return finished == kTasks; }, 60s);
    work.clear();
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(all_done);
    EXPECT_EQ(errors, std::vector<std::string>{});
    std::sort(values.begin(), values.end());
    std::vector<std::int64_t> expected(kTasks * kCallsEach);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(values, expected);
    EXPECT_LE(counter->open(), pipelined ? kThreads : 50);
    EXPECT_EQ(static_cast<std::size_t>(counter->open()), counter->idle());
}

// The client is process-wide and made once: this test needs a process of its
// own in each way (its ctest entries run it apart).
TEST_P(RedisStoreTest, TheProcessWideStoreServesGetRedisAndIncrRedisInTheConfiguredMode) {
    const bool pipelined = mode() == Mode::kPipelined;
    std::map<std::string, std::string, std::less<>> keys = {{"redisaddress", shared().address()},
                                               {"redisdb", "0"},
                                               {"redispipelining", pipelined ? "true" : "false"}};
    if (transport() == Transport::kTls) {
        keys["redistls"] = "true";
        keys["redistlscafile"] = redis_transport::TlsFiles().ca_cert.string();
    }
    const settings::Store store(settings::Sections{{"default", keys}});
    ASSERT_TRUE(models::InitRedisPool(store).ok());
    EXPECT_EQ(models::RedisStartWarnings(), std::vector<std::string>{});
    EXPECT_EQ(OutcomeText(RunAwaitable(ctx_, models::GetRedis(key_))), "redis: nil reply");
    EXPECT_EQ(OutcomeText(RunAwaitable(ctx_, models::IncrRedis(key_))), "value 1");
    EXPECT_EQ(OutcomeText(RunAwaitable(ctx_, models::GetRedis(key_))), "value 1");
    EXPECT_EQ(models::ConnectionFigures().open, 1);
    EXPECT_EQ(models::ConnectionFigures().dials, 1u);
    // One client, of the configured kind, serves both commands.
    EXPECT_EQ(dynamic_cast<models::RedisPipeline*>(&models::Client()) != nullptr, pipelined);
}

// On a server of the test's own: a password, a restart, a pause.
class PrivateRedisTest : public TransportTest {};

TEST_P(PrivateRedisTest, AuthenticatesWithTheConfiguredPasswordAndSelectsTheConfiguredDatabase) {
    auto redis = startServer({"--requirepass", "s3cret"});
    auto right = counterOn(redis->address(), "s3cret", "1");
    EXPECT_EQ(run(*right, "GET"), "redis: nil reply");
    EXPECT_EQ(run(*right, "INCR"), "value 1");
    EXPECT_EQ(run(*right, "INCR"), "value 2");
    EXPECT_EQ(run(*right, "GET"), "value 2");
    EXPECT_EQ(right->open(), 1);  // one connection served every call

    auto first_db = counterOn(redis->address(), "s3cret", "0");
    EXPECT_EQ(run(*first_db, "GET"), "redis: nil reply");  // the count went to database 1

    auto wrong = counterOn(redis->address(), "guess", "1");
    EXPECT_EQ(run(*wrong, "INCR"), "WRONGPASS invalid username-password pair or user is disabled.");
    EXPECT_EQ(wrong->open(), 0);

    auto none = counterOn(redis->address(), "", "1");  // no AUTH: the SELECT is refused
    EXPECT_EQ(run(*none, "INCR"), "NOAUTH Authentication required.");
    EXPECT_EQ(none->open(), 0);
}

// Without the idle check the first call on each connection left idle across
// a restart fails with the socket's text; with it, the dead connections are
// found before anything is written to them and no call fails.
TEST_P(PrivateRedisTest, ConnectionsIdleAcrossARestartFailOnceOrAreFoundDeadBeforeUse) {
    for (const bool idle_check : {false, true}) {
        SCOPED_TRACE(idle_check ? "idle check" : "no idle check");
        auto redis = startServer();
        auto counter = counterOn(redis->address(), "", "0", {.idle_check = idle_check});
        if (RedisPool* borrowed = counter->pool()) {
            std::vector<models::RedisHandle> held;
            for (int i = 0; i < 3; ++i) held.push_back(RunAwaitable(ctx_, borrowed->Borrow()));
            for (const auto& handle : held) ASSERT_TRUE(handle.ok()) << handle.error().text;
        } else {
            ASSERT_EQ(run(*counter, "GET"), "redis: nil reply");  // the one connection of this thread
        }
        const int leftover = counter->open();
        ASSERT_EQ(counter->idle(), static_cast<std::size_t>(leftover));
        redis->Stop();
        redis->Start();

        const std::string peer = connection(redis->address());
        const std::vector<std::string> dead = {"EOF", "read " + peer + ": read: connection reset by peer",
                                               "write " + peer + ": write: broken pipe"};
        int next = 1;
        if (!idle_check) {
            for (int i = 0; i < leftover; ++i) {
                const std::string text = run(*counter, "INCR");
                EXPECT_NE(std::find(dead.begin(), dead.end(), text), dead.end()) << text;
            }
            EXPECT_EQ(counter->open(), 0);
        }
        EXPECT_EQ(run(*counter, "INCR"), "value " + std::to_string(next++));
        EXPECT_EQ(run(*counter, "INCR"), "value " + std::to_string(next++));
        EXPECT_EQ(counter->open(), 1);
        EXPECT_EQ(counter->figures().broken, static_cast<std::uint64_t>(leftover));
    }
}

// A paused server holds the reply back past the deadline; the connection
// goes, and once the server answers again a fresh one serves. A restart
// after that costs no call with the idle check on.
TEST_P(PrivateRedisTest, AServerThatHoldsTheReplyBackFailsTheCallAtTheReplyDeadline) {
    auto redis = startServer();
    ASSERT_EQ(redis->Command({"SET", "counter", "5"}), "+OK\r\n");
    auto counter = counterOn(redis->address(), "", "0", {.dial = models_testing::kShortDeadlines, .idle_check = true});
    EXPECT_EQ(run(*counter, "GET"), "value 5");

    // Paused for far longer than the deadline; a command from anyone waits.
    ASSERT_EQ(redis->Command({"CLIENT", "PAUSE", "1500", "ALL"}), "+OK\r\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(*counter, "GET"), "read " + connection(redis->address()) + ": i/o timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, models_testing::kShortDeadlines.io_timeout);
    EXPECT_EQ(counter->open(), 0);

    ASSERT_EQ(redis->Command({"PING"}), "+PONG\r\n");  // answered once the pause is over
    EXPECT_EQ(run(*counter, "GET"), "value 5");
    ASSERT_EQ(counter->open(), 1);

    redis->Stop();
    redis->Start();  // empty again
    EXPECT_EQ(run(*counter, "INCR"), "value 1");
    EXPECT_EQ(counter->figures().broken, 2u);  // the paused one and the one found dead
}

// The service binary over the transport, with its administration server.
class RedisServiceTest : public TransportTest {};

TEST_P(RedisServiceTest, ContributionsFromManyClientsCountOnceEachAndReadinessIsAnswered) {
    auto redis = startServer();
    const testsupport::HeldPort held;
    const int admin_port = held.port();
    Service service(testsupport::CounterConf(redis->address(), "prod", "0",
                                             serviceLines() + "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
                                                 std::to_string(admin_port) + "\n"));
    const int port = service.port();
    EXPECT_EQ(testsupport::ContributeConcurrently({port, port, port, port}, 20), testsupport::OneTo(80));

    const auto read = HttpGet(port, "/v1/second");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, testsupport::SuccessBody(80));
    EXPECT_EQ(redis->Command({"GET", "hi:mirevol"}), "$2\r\n80\r\n");
    const auto ready = HttpGet(admin_port, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "ok");
}

// What takes a TCP address: a host name, a port, a connect. Over TLS the
// same holds, the handshake never being reached.
class RedisHostAddressTest : public TransportTest {};

TEST_P(RedisHostAddressTest, ResolvesHostNames) {
    const std::string key = uniqueKey();
    (void)shared().Command({"DEL", key});
    const std::string port = shared().address().substr(shared().address().rfind(':') + 1);
    auto counter = counterOn("localhost:" + port);
    EXPECT_EQ(run(*counter, "INCR", key), "value 1");
    (void)shared().Command({"DEL", key});
}

TEST_P(RedisHostAddressTest, AClosedPortGivesTheRefusedDialText) {
    const testsupport::HeldPort held;  // never listening: connecting is refused
    const int port = held.port();
    auto counter = counterOn("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(run(*counter, "GET"), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
    EXPECT_EQ(counter->open(), 0);
}

TEST_P(RedisHostAddressTest, AnUnknownHostGivesTheLookupText) {
    auto counter = counterOn("nosuchhost.invalid:6379");
    const std::string text = run(*counter, "GET");
    const std::string prefix = "dial tcp: lookup nosuchhost.invalid: ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_GT(text.size(), prefix.size());
    EXPECT_EQ(counter->open(), 0);
}

TEST_P(RedisHostAddressTest, AConnectThatNeverCompletesTimesOutAtTheConnectDeadline) {
    // A listener with a full accept queue drops further SYNs, so the connect hangs.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    auto counter = counterOn(address, "", "0", {.dial = models_testing::kShortDeadlines});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(*counter, "GET"), "dial tcp " + address + ": i/o timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, models_testing::kShortDeadlines.connect_timeout);
    EXPECT_EQ(counter->open(), 0);
    ::close(filler);
    ::close(listener);
}

// The faults a real server can't produce, from a scripted peer. It speaks
// plain RESP over TCP: what the replies do to a connection is the same over
// every transport (the codec sits above the byte stream), while the socket
// texts of each transport are shown against real servers above.
class FakePeerTest : public TransportTest {
protected:
    base::Result<std::int64_t> run(Counter& counter, std::string_view command) {
        return RunAwaitable(ctx_, counter.Run(command, "k"));
    }
    // `text` with "{client}" and "{peer}" replaced by the endpoints of the
    // peer's first connection.
    static std::string withEndpoints(std::string text, const FakePeer& peer) {
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{client}", peer.clients().at(0)},
                                          std::pair<std::string, std::string>{"{peer}", peer.address()}}) {
            if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
        }
        return text;
    }
};

TEST_P(FakePeerTest, TheServerSeesAuthSelectThenOneCommandPerCall) {
    FakePeer peer(ctx_, models_testing::AfterHandshake({":5\r\n"}));
    auto counter = counterOn(peer.address(), "pw", "3");
    EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value 5");
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "value 5");
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0],
              "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n"
              "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n"
              "*2\r\n$4\r\nINCR\r\n$1\r\nk\r\n"
              "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
}

TEST_P(FakePeerTest, WithoutAPasswordThereIsNoAuthAndAnEmptyDbIsSentAsIs) {
    FakePeer peer(ctx_, models_testing::AfterHandshake({"$2\r\n12\r\n"}));
    auto counter = counterOn(peer.address(), "", "");
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "value 12");
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0], "*2\r\n$6\r\nSELECT\r\n$0\r\n\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
}

TEST_P(FakePeerTest, APeerThatNeverAnswersFailsTheCallAtTheReplyDeadline) {
    FakePeer peer(ctx_, models_testing::AfterHandshake({"", FakePeer::Then::kSilent}));
    auto counter = counterOn(peer.address(), "", "0", {.dial = models_testing::kShortDeadlines});
    const auto started = std::chrono::steady_clock::now();
    const std::string text = OutcomeText(run(*counter, "INCR"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, models_testing::kShortDeadlines.io_timeout);
    EXPECT_EQ(text, withEndpoints("read tcp {client}->{peer}: i/o timeout", peer));
    EXPECT_EQ(counter->open(), 0);  // discarded, not idle
    EXPECT_EQ(counter->idle(), 0u);
}

TEST_P(FakePeerTest, APeerSilentFromTheStartFailsTheDial) {
    FakePeer peer(ctx_, [](const std::vector<std::string>&) { return FakePeer::Answer{"", FakePeer::Then::kSilent}; });
    auto counter = counterOn(peer.address(), "", "0", {.dial = models_testing::kShortDeadlines});
    const std::string text = OutcomeText(run(*counter, "GET"));
    EXPECT_EQ(text, withEndpoints("read tcp {client}->{peer}: i/o timeout", peer));
    EXPECT_EQ(counter->open(), 0);
}

TEST_P(FakePeerTest, BrokenRepliesFailTheCallAndTheConnectionIsDiscarded) {
    struct Case {
        FakePeer::Answer answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"+OK\n"}, "protocol error: line not terminated by CRLF"},
        {{"\r\n"}, "protocol error: empty line"},
        {{"?\r\n"}, "protocol error: unknown reply type \"?\""},
        {{":12x\r\n"}, "protocol error: bad integer"},
        {{"$-5\r\n"}, "protocol error: bad bulk length"},
        {{"*x\r\n"}, "protocol error: bad array length"},
        {{"$3\r\nabcd\r\n"}, "protocol error: bulk string not terminated by CRLF"},
        {{"$100000000\r\n"}, "protocol error: reply too large"},
        {{"+" + std::string(200000, 'a')}, "protocol error: line too long"},
        {{"", FakePeer::Then::kClose}, "EOF"},
        {{"$5\r\nab", FakePeer::Then::kClose}, "EOF"},
        {{"", FakePeer::Then::kReset}, "read tcp {client}->{peer}: read: connection reset by peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FakePeer peer(ctx_, models_testing::AfterHandshake(c.answer));
        auto counter = counterOn(peer.address());
        const std::string text = OutcomeText(run(*counter, "GET"));
        EXPECT_EQ(text, withEndpoints(c.error, peer));
        EXPECT_EQ(counter->open(), 0);
        EXPECT_EQ(counter->idle(), 0u);
    }
}

TEST_P(FakePeerTest, BytesAfterTheReplyKeepTheValueButDiscardTheConnection) {
    FakePeer peer(ctx_, models_testing::AfterHandshake({":1\r\n:2\r\n"}));
    auto counter = counterOn(peer.address());
    EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value 1");
    EXPECT_EQ(counter->open(), 0);
    EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value 1");  // on a fresh connection
    EXPECT_EQ(peer.received().size(), 2u);
}

// A peer that closes, resets, or sends what nobody asked for while the
// connection sits idle: without the idle check the next call fails with what
// the socket says; with it, the next call goes out on a fresh connection.
TEST_P(FakePeerTest, AConnectionThePeerGaveUpWhileIdleIsFoundBeforeUseWithTheIdleCheck) {
    struct Case {
        std::string name;
        FakePeer::Answer first;                // the answer to the first INCR, and what the peer does next
        std::vector<std::string> unchecked;  // what the second call may answer without the check
    };
    const std::vector<Case> cases = {
        {"closed", {":1\r\n", FakePeer::Then::kClose}, {"EOF", "write tcp {client}->{peer}: write: broken pipe",
                                                       "read tcp {client}->{peer}: read: connection reset by peer"}},
        {"reset", {":1\r\n", FakePeer::Then::kReset},
         {"EOF", "write tcp {client}->{peer}: write: connection reset by peer",
          "read tcp {client}->{peer}: read: connection reset by peer"}},
    };
    for (const Case& c : cases) {
        for (const bool idle_check : {false, true}) {
            SCOPED_TRACE(c.name + (idle_check ? ", idle check" : ""));
            auto calls = std::make_shared<int>(0);
            FakePeer peer(ctx_, [calls, first = c.first](const std::vector<std::string>& command) {
                if (command.at(0) == "SELECT") return FakePeer::Answer{"+OK\r\n"};
                const int n = ++*calls;
                return n == 1 ? first : FakePeer::Answer{":" + std::to_string(n) + "\r\n"};
            });
            auto counter = counterOn(peer.address(), "", "0", {.idle_check = idle_check});
            EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value 1");
            ctx_.restart();
            ctx_.run_for(50ms);  // the peer gives up on the connection
            const std::string second = OutcomeText(run(*counter, "INCR"));
            if (idle_check) {
                EXPECT_EQ(second, "value 2");
                EXPECT_EQ(peer.received().size(), 2u);
                EXPECT_EQ(counter->figures().broken, 1u);
                EXPECT_EQ(counter->open(), 1);
            } else {
                std::vector<std::string> expected;
                for (const std::string& text : c.unchecked) expected.push_back(withEndpoints(text, peer));
                EXPECT_NE(std::find(expected.begin(), expected.end(), second), expected.end()) << second;
                EXPECT_EQ(counter->open(), 0);
            }
        }
    }
}

TEST_P(FakePeerTest, OtherReplyKindsAndErrorRepliesLeaveTheConnectionHealthy) {
    struct Case {
        std::string reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"+OK\r\n", "unexpected reply type: status"},
        {"*1\r\n:1\r\n", "unexpected reply type: array"},
        {"*0\r\n", "unexpected reply type: array"},
        {"-no result\r\n", "no result"},
        {"-\r\n", ""},
        {"-ERR anything at all\r\n", "ERR anything at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        FakePeer peer(ctx_, models_testing::AfterHandshake({c.reply}));
        auto counter = counterOn(peer.address());
        for (int call = 0; call < 2; ++call) {
            const auto result = run(*counter, "GET");
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().text, c.expected);
        }
        EXPECT_EQ(peer.received().size(), 1u);  // the second call reused the connection
        EXPECT_EQ(counter->idle(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, RedisStoreTest,
                         ::testing::ValuesIn(Ways({Transport::kTcp, Transport::kUnix, Transport::kTls})),
                         redis_transport::WayName);
INSTANTIATE_TEST_SUITE_P(Transports, PrivateRedisTest,
                         ::testing::ValuesIn(Ways({Transport::kTcp, Transport::kUnix, Transport::kTls})),
                         redis_transport::WayName);
INSTANTIATE_TEST_SUITE_P(Transports, RedisServiceTest,
                         ::testing::ValuesIn(Ways({Transport::kTcp, Transport::kUnix, Transport::kTls})),
                         redis_transport::WayName);
INSTANTIATE_TEST_SUITE_P(Transports, RedisHostAddressTest, ::testing::ValuesIn(Ways({Transport::kTcp, Transport::kTls})),
                         redis_transport::WayName);
INSTANTIATE_TEST_SUITE_P(Transports, FakePeerTest, ::testing::ValuesIn(Ways({Transport::kTcp})),
                         redis_transport::WayName);

}  // namespace
