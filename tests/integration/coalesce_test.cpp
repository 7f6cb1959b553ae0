// Coalesced increments against a real redis-server over each transport in
// both modes: the batcher the service uses, driven from many threads, and
// the service itself with redisCoalesce on. Every increment counts exactly
// once, the values are 1..n without a gap or a repeat, and Redis saw fewer
// write commands than increments. Each test has a server of its own, so its
// command statistics are its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "models/cache.hpp"
#include "models/coalesce.hpp"
#include "tests/integration/redis_transport.hpp"
#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

namespace net = boost::asio;
using models_testing::Mode;
using redis_transport::Transport;
using redis_transport::TransportTest;
using redis_transport::Ways;
using namespace std::chrono_literals;

// The calls of `command` that Redis counted since it started (its
// INFO commandstats line), 0 when it ran none.
long long callsOf(const testsupport::RedisServer& redis, const std::string& command) {
    // The reply holds lines such as "cmdstat_incr:calls=12,usec=...". The label takes in
    // ":calls=", so asking for "incr" can't match the "cmdstat_incrby" line, and std::stoll stops
    // at the comma after the number.
    const std::string stats = redis.Command({"INFO", "commandstats"});
    const std::string label = "cmdstat_" + command + ":calls=";
    const auto at = stats.find(label);
    if (at == std::string::npos) return 0;
    return std::stoll(stats.substr(at + label.size()));
}

// Both commands raise the counter, so only their sum can be set against the number of increments;
// INCR alone would miss the batches sent as INCRBY.
long long writeCommands(const testsupport::RedisServer& redis) {
    return callsOf(redis, "incr") + callsOf(redis, "incrby");
}

class CoalescedCounterTest : public TransportTest {};

TEST_P(CoalescedCounterTest, ManyTasksOnManyThreadsGetEachValueOnceFromFewerCommands) {
    constexpr int kTasks = 50;
    constexpr int kCallsEach = 20;
    constexpr int kThreads = 4;
    auto redis = startServer();
    // As the I/O threads run them: a pipeline serves contexts run by one
    // thread each; the pool serves strands on threads sharing one context.
    const bool pipelined = mode() == Mode::kPipelined;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    // Pipelined gives four contexts and so one thread each below; the pool gives one, where i % 1
    // is 0 and all four threads run it.
    for (int i = 0; i < (pipelined ? kThreads : 1); ++i) contexts.push_back(std::make_unique<net::io_context>());
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    // Nothing has been spawned yet, so without a guard run() would find no work and return at
    // once, and the tasks would never be resumed.
    for (const auto& context : contexts) work.push_back(net::make_work_guard(*context));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The capture binds to the context itself, not to the loop variable, which is gone by the
        // time the thread reads it.
        threads.emplace_back([&context = *contexts[static_cast<std::size_t>(i) % contexts.size()]] { context.run(); });
    }
    models_testing::CounterOptions options;
    if (transport() == Transport::kTls) {
        // The first verifying handshake is made before the threads start
        // (see ManyTasksOnManyThreadsShareTheConnectionsAndEachIncrementIsSeenOnce).
        options.tls = redis_transport::TlsContextFor(redis_transport::Trusting(), redis->address());
        auto first = counterOn(redis->address(), "", "0", options);
        // The nil reply also shows that the key does not exist yet, so the first increment must
        // give 1. GET is not among the commands counted later.
        ASSERT_EQ(run(*first, "GET", "coalesced"), "redis: nil reply");
    }
    auto counter = counterOn(redis->address(), "", "0", options);
    // Declared after the contexts and the counter, so it is destroyed before the client it was
    // made on.
    const std::unique_ptr<models::CounterBatcher> batcher = models::MakeCounterBatcher(counter->client(), "coalesced");

    std::mutex mutex;
    std::vector<std::int64_t> values;
    std::vector<std::string> errors;
    std::atomic<int> finished = 0;
    for (int task = 0; task < kTasks; ++task) {
        net::io_context& context = *contexts[static_cast<std::size_t>(task) % contexts.size()];
        // Four threads run the pool's one context, so a strand keeps a task from running on two of
        // them at once. A pipelined context has a single thread and needs none.
        const net::any_io_executor executor =
            pipelined ? net::any_io_executor(context.get_executor()) : net::any_io_executor(net::make_strand(context));
        // The lambda uses only names declared outside the loop, since the tasks go on after their
        // iteration has ended.
        net::co_spawn(
            executor,
            [&]() -> net::awaitable<void> {
                for (int call = 0; call < kCallsEach; ++call) {
                    const models::IncrementShare share = co_await batcher->Increment();
                    // Taken after the co_await and released at the end of each pass, so the lock
                    // is never held while the task is suspended; a strand may resume it on another
                    // thread.
                    std::lock_guard lock(mutex);
                    if (share.reply.value.ok()) {
                        values.push_back(share.reply.value.value());
                    } else {
                        errors.push_back(share.reply.value.error().text);
                    }
                }
                // Raised after a task's last result is stored: once it reaches kTasks nobody
                // writes to values or errors, and the checks below read them without the lock.
                ++finished;
            },
            net::detached);
    }
    const bool all_done = testsupport::WaitFor([&] { return finished == kTasks; }, 60s);
    ASSERT_TRUE(all_done);
    // get() blocks this thread, so the read needs a context that is still running and must come
    // before the guards are dropped.
    const models::CounterReply read = net::co_spawn(*contexts[0], batcher->Read(), net::use_future).get();
    // While a guard is held run() does not return, and the joins would wait forever.
    work.clear();
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(errors, std::vector<std::string>{});
    // Tasks finish in no fixed order. Sorted, the 50 * 20 = 1000 values must equal 1..1000, so a
    // lost or repeated one shows as a mismatch.
    std::sort(values.begin(), values.end());
    std::vector<std::int64_t> expected(kTasks * kCallsEach);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(values, expected);
    EXPECT_EQ(models_testing::OutcomeText(read.value), "value 1000");
    EXPECT_EQ(redis->Command({"GET", "coalesced"}), "$4\r\n1000\r\n");
    // How many increments share a command depends on timing, so the bound only asks that some were
    // merged.
    EXPECT_LT(writeCommands(*redis), kTasks * kCallsEach);
    EXPECT_GT(callsOf(*redis, "incrby"), 0);
}

// The service with redisCoalesce on, over the transport.
class CoalescedServiceTest : public TransportTest {};

TEST_P(CoalescedServiceTest, ContributionsFromManyClientsCountOnceEachFromFewerCommands) {
    auto redis = startServer();
    testsupport::Service service(
        testsupport::CounterConf(redis->address(), "prod", "0", serviceLines() + "redisCoalesce = true\n"));
    const int port = service.port();
    // Eight entries for the one port: 8 clients with 50 contributions each make the 400 expected
    // below.
    const std::vector<int> clients(8, port);
    EXPECT_EQ(testsupport::ContributeConcurrently(clients, 50), testsupport::OneTo(400));

    const auto read = testsupport::HttpGet(port, "/v1/second");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, testsupport::SuccessBody(400));
    EXPECT_EQ(redis->Command({"GET", "hi:mirevol"}), "$3\r\n400\r\n");
    EXPECT_LT(writeCommands(*redis), 400);
}

// A batch that fails fails each of its contributions with the text one
// alone gets, and each counts once in the error figures.
TEST_P(CoalescedServiceTest, AFailingBatchFailsEachContributionWithTheServersTextAndCountsEach) {
    constexpr int kClients = 8;
    constexpr int kEach = 10;
    auto redis = startServer();
    // Redis refuses to increment a value that is not an integer and leaves it as it is, so every
    // batch of the test fails alike.
    ASSERT_EQ(redis->Command({"SET", "hi:mirevol", "not a number"}), "+OK\r\n");
    const testsupport::HeldPort admin;
    testsupport::Service service(testsupport::CounterConf(
        redis->address(), "prod", "0",
        serviceLines() + "redisCoalesce = true\nEnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
            std::to_string(admin.port()) + "\n"));
    std::mutex mutex;
    std::vector<std::string> answers;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&] {
            // One connection serves all ten requests of a thread, each sent after the last answer,
            // so at most eight contributions wait at a time.
            testsupport::HttpClient connection(service.port());
            for (int i = 0; i < kEach; ++i) {
                connection.Send("POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
                const auto answer = connection.Read();
                std::lock_guard lock(mutex);
                // A missing answer is stored as text, so it shows in the comparison instead of
                // only shortening the list.
                answers.push_back(answer ? std::to_string(answer->status) + " " + answer->body : "no answer");
            }
        });
    }
    for (std::thread& client : clients) client.join();
    // All 80 answers must be the same, so the order in which the threads stored them doesn't
    // matter.
    EXPECT_EQ(answers, std::vector<std::string>(kClients * kEach,
                                                R"(500 {"s":5,"m":"ERR value is not an integer or out of range","d":[]})"));
    const auto metrics = testsupport::HttpGet(admin.port(), "/metrics");
    ASSERT_TRUE(metrics);
    // The figure must be 80, one for each contribution and not for each batch. The newline ends
    // the number, so 800 would not match.
    EXPECT_NE(metrics->body.find("quorvane_redis_errors_total{kind=\"server\"} " + std::to_string(kClients * kEach) +
                                 "\n"),
              std::string::npos)
        << metrics->body;
    // Redis counts a command that ran and failed among its calls too, so 80 separate increments
    // would reach this bound.
    EXPECT_LT(writeCommands(*redis), kClients * kEach);
}

INSTANTIATE_TEST_SUITE_P(Transports, CoalescedCounterTest,
                         ::testing::ValuesIn(Ways({Transport::kTcp, Transport::kUnix, Transport::kTls})),
                         redis_transport::WayName);
INSTANTIATE_TEST_SUITE_P(Transports, CoalescedServiceTest,
                         ::testing::ValuesIn(Ways({Transport::kTcp, Transport::kUnix, Transport::kTls})),
                         redis_transport::WayName);

}  // namespace
