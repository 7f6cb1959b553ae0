// What only the pipelined way to Redis does: batching, replies matched in
// order, one failure failing everything in flight, the process-wide limit,
// the idle redial. A scripted peer plays Redis, because it can stall, cut or
// garble a reply at an exact command; a real server covers the rest.
#include "models/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "models/cache.hpp"
#include "models/dial.hpp"
#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

namespace net = boost::asio;
using models::RedisPipeline;
using models_testing::FakePeer;
using namespace std::chrono_literals;

// Every knob a test turns comes in here: the peer's address, the clock and the limits. The Batch
// coroutines keep a reference to the pipeline, so it must outlive every batch still in progress.
std::unique_ptr<RedisPipeline> makePipeline(std::string address, RedisPipeline::Clock clock = &std::chrono::steady_clock::now,
                                            models::PipelineLimits limits = {}) {
    return std::make_unique<RedisPipeline>(models_testing::DialRoutineFor(std::move(address)), std::move(clock), limits);
}

// Only the dial part of the limits is replaced; the in-flight limit and the rest keep their
// defaults. A test that waits for a real timeout then ends quickly.
models::PipelineLimits shortDeadlines() {
    models::PipelineLimits limits;
    limits.dial = models_testing::kShortDeadlines;
    return limits;
}

// Success and failure become one string, so a whole batch compares as a list: an integer reply of
// 7 reads "value 7", a failure is its error text unchanged.
std::string textOf(const base::Result<std::int64_t>& result) {
    return result.ok() ? "value " + std::to_string(result.value()) : result.error().text;
}

// The RESP form of INCR k: an array of two bulk strings, of 4 bytes and 1 byte. It must match the
// command and key that Batch issues, because tests compare it byte for byte with what the peer
// read.
std::string incrCommand() { return "*2\r\n$4\r\nINCR\r\n$1\r\nk\r\n"; }

// Starts `count` INCRs on `ctx` in one go; their outcomes land in issue order.
class Batch {
public:
    // The results are sized before the first spawn and never resized, so each coroutine can write
    // its own slot by index. The coroutines hold this and the pipeline by address, so a Batch has
    // to stay in place until it is done or its context no longer runs. Spawned from outside a
    // running context, they only start once the context is next run, which is what makes them go
    // out together.
    Batch(net::io_context& ctx, RedisPipeline& pipeline, int count) : results_(static_cast<std::size_t>(count)) {
        for (std::size_t i = 0; i < results_.size(); ++i) {
            net::co_spawn(
                ctx,
                [this, &pipeline, i]() -> net::awaitable<void> {
                    // The slot is chosen when the command is issued, not when its reply arrives,
                    // so a reply handed to the wrong command shows up as a value in the wrong
                    // place.
                    results_[i] = textOf(co_await models::RunCounterCommand(pipeline, "INCR", "k"));
                },
                net::detached);
        }
    }
    // Counts outcomes of either kind; a failed command is as finished as an answered one.
    std::size_t finished() const {
        std::size_t n = 0;
        for (const auto& result : results_) n += result.has_value() ? 1 : 0;
        return n;
    }
    bool done() const { return finished() == results_.size(); }
    // May be called midway: a command without an outcome reads "(waiting)", which keeps every
    // index aligned with the issue order.
    std::vector<std::string> texts() const {
        std::vector<std::string> texts;
        for (const auto& result : results_) texts.push_back(result.value_or("(waiting)"));
        return texts;
    }

private:
    // Indexed by issue order; an empty optional means the command has no outcome yet.
    std::vector<std::optional<std::string>> results_;
};

// Runs `ctx` until `done` says so or `limit` passes.
template <class Done>
bool runUntil(net::io_context& ctx, Done done, std::chrono::milliseconds limit = 10s) {
    // The condition is checked between slices of at most 10ms, not after each handler, so a state
    // that lasts only briefly within a slice can be missed, and the limit can be overrun by about
    // one slice.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // A context that has run out of work is left stopped, and run_for would then return at
        // once without running anything queued since. Restarting before each slice keeps later
        // batches on the same context moving.
        ctx.restart();
        ctx.run_for(10ms);
    }
    // Asked once more, so that an outcome arriving in the last slice still counts; false means the
    // limit passed.
    return done();
}

// Answers the handshake with +OK and the n-th INCR (from 1, over every
// connection) as `script` says, by default with the integer n.
FakePeer::Responder incrScript(std::shared_ptr<int> calls, std::function<std::optional<FakePeer::Answer>(int)> script) {
    return [calls, script](const std::vector<std::string>& command) {
        // The handshake returns before the counter moves, so a redial does not shift the numbering
        // of the INCRs.
        if (!command.empty() && (command[0] == "AUTH" || command[0] == "SELECT")) return FakePeer::Answer{"+OK\r\n"};
        // Each INCR the peer handles uses up a number, even one the script answers with an error
        // or silence. After three silent ones the next default reply is therefore 4, on whatever
        // connection it arrives.
        const int n = ++*calls;
        if (auto answer = script(n)) return *answer;
        return FakePeer::Answer{":" + std::to_string(n) + "\r\n"};
    };
}

// Fills in the addresses that are known only once the connection exists. The client address is
// looked up before the text is searched, so the peer must already have accepted that connection
// even when the text has no marks. Only the first occurrence of each mark is replaced.
std::string withClient(std::string text, const FakePeer& peer, std::size_t connection = 0) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{client}", peer.clients().at(connection)},
                                      std::pair<std::string, std::string>{"{peer}", peer.address()}}) {
        if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
    }
    return text;
}

class PipelineTest : public ::testing::Test {
protected:
    // As a fixture member the context is new for each test and outlives the peers, pipelines and
    // batches declared in the test body.
    net::io_context ctx_;
};

TEST_F(PipelineTest, CommandsIssuedInOneTurnGoOutInOneWriteAndRepliesMatchInOrder) {
    auto calls = std::make_shared<int>(0);
    FakePeer peer(ctx_, incrScript(calls, [](int) { return std::nullopt; }));
    auto pipeline = makePipeline(peer.address());
    // Opens the connection first, so the ten commands that follow meet an established one and the
    // dial's traffic stays apart from theirs. It also uses up the value 1, hence the expected 2 to
    // 11.
    Batch warm(ctx_, *pipeline, 1);
    ASSERT_TRUE(runUntil(ctx_, [&] { return warm.done(); }));
    EXPECT_EQ(warm.texts(), std::vector<std::string>{"value 1"});

    Batch batch(ctx_, *pipeline, 10);
    ASSERT_TRUE(runUntil(ctx_, [&] { return batch.done(); }));
    std::vector<std::string> expected;
    for (int n = 2; n <= 11; ++n) expected.push_back("value " + std::to_string(n));
    EXPECT_EQ(batch.texts(), expected);

    ASSERT_EQ(peer.clients().size(), 1u);
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += incrCommand();
    // The dial's SELECT, the warm-up INCR, then the ten together.
    ASSERT_EQ(peer.reads().at(0).size(), 3u);
    EXPECT_EQ(peer.reads()[0][1], incrCommand());
    EXPECT_EQ(peer.reads()[0][2], ten);
    EXPECT_EQ(pipeline->figures().dials, 1u);
    EXPECT_EQ(pipeline->in_flight(), 0);
}

TEST_F(PipelineTest, AFailedConnectionFailsEveryCommandOnItAndTheNextOneDialsAgain) {
    struct Case {
        int at;  // the INCR that fails; those before it are answered
        FakePeer::Answer answer;
        std::string error;
    };
    // A reset may discard replies already sent, so it comes first.
    const std::vector<Case> cases = {
        {3, {"", FakePeer::Then::kClose}, "EOF"},
        {1, {"", FakePeer::Then::kReset}, "read tcp {client}->{peer}: read: connection reset by peer"},
        {3, {"?\r\n"}, "protocol error: unknown reply type \"?\""},
        {3, {"$5\r\nab", FakePeer::Then::kClose}, "EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto calls = std::make_shared<int>(0);
        // Each case has a new counter and peer, so c.at counts from 1 again. Commands past it get
        // the default answer if the peer still handles them, but the client must not accept those
        // replies.
        FakePeer peer(ctx_, incrScript(calls, [&c](int n) -> std::optional<FakePeer::Answer> {
                          if (n == c.at) return c.answer;
                          return std::nullopt;
                      }));
        auto pipeline = makePipeline(peer.address());
        Batch batch(ctx_, *pipeline, 5);
        ASSERT_TRUE(runUntil(ctx_, [&] { return batch.done(); }));
        // All five slots start with the error, then those before the failing command are
        // overwritten. With c.at = 3 this gives "value 1", "value 2" and three errors; with c.at =
        // 1 nothing is overwritten.
        std::vector<std::string> expected(5, withClient(c.error, peer));
        for (int n = 1; n < c.at; ++n) expected[static_cast<std::size_t>(n - 1)] = "value " + std::to_string(n);
        EXPECT_EQ(batch.texts(), expected);
        // The figure counts connections, not commands: up to five failed commands still make one
        // broken connection.
        EXPECT_EQ(pipeline->figures().broken, 1u);
        EXPECT_EQ(pipeline->figures().open, 0);

        Batch next(ctx_, *pipeline, 1);
        ASSERT_TRUE(runUntil(ctx_, [&] { return next.done(); }));
        // Only the prefix is compared, because the number depends on how many commands of the
        // batch the peer had counted before the connection ended.
        EXPECT_EQ(next.texts()[0].substr(0, 6), "value ");
        EXPECT_EQ(peer.clients().size(), 2u);
        EXPECT_EQ(pipeline->figures().dials, 2u);
        EXPECT_EQ(pipeline->in_flight(), 0);
    }
}

TEST_F(PipelineTest, AServerErrorReplyFailsOnlyItsOwnCommand) {
    auto calls = std::make_shared<int>(0);
    FakePeer peer(ctx_, incrScript(calls, [](int n) -> std::optional<FakePeer::Answer> {
                      if (n == 2) return FakePeer::Answer{"-ERR value is not an integer or out of range\r\n"};
                      return std::nullopt;
                  }));
    auto pipeline = makePipeline(peer.address());
    Batch batch(ctx_, *pipeline, 3);
    ASSERT_TRUE(runUntil(ctx_, [&] { return batch.done(); }));
    // An error reply is a complete reply, so the stream stays in step and the third command still
    // gets its own answer. It reads 3 rather than 2 because the refused INCR also advanced the
    // peer's counter.
    EXPECT_EQ(batch.texts(),
              (std::vector<std::string>{"value 1", "ERR value is not an integer or out of range", "value 3"}));
    EXPECT_EQ(peer.clients().size(), 1u);
    EXPECT_EQ(pipeline->figures().open, 1);
    EXPECT_EQ(pipeline->figures().idle, 1u);
    EXPECT_EQ(pipeline->figures().broken, 0u);
}

TEST_F(PipelineTest, AStalledPeerFailsEveryCommandInFlightAtTheReplyDeadlineOfItsWrite) {
    auto calls = std::make_shared<int>(0);
    FakePeer peer(ctx_, incrScript(calls, [](int n) -> std::optional<FakePeer::Answer> {
                      if (n <= 3) return FakePeer::Answer{"", FakePeer::Then::kSilent};
                      return std::nullopt;
                  }));
    auto pipeline = makePipeline(peer.address(), &std::chrono::steady_clock::now, shortDeadlines());
    const auto started = std::chrono::steady_clock::now();
    Batch batch(ctx_, *pipeline, 3);
    ASSERT_TRUE(runUntil(ctx_, [&] { return batch.done(); }));
    // The start is taken before the dial and the write, so the elapsed time can only be longer
    // than the reply deadline itself.
    EXPECT_GE(std::chrono::steady_clock::now() - started, models_testing::kShortDeadlines.io_timeout);
    const std::string timeout = withClient("read tcp {client}->{peer}: i/o timeout", peer);
    EXPECT_EQ(batch.texts(), (std::vector<std::string>{timeout, timeout, timeout}));

    Batch next(ctx_, *pipeline, 1);
    ASSERT_TRUE(runUntil(ctx_, [&] { return next.done(); }));
    // The three unanswered INCRs were counted by the peer, so the first one on the new connection
    // is number 4.
    EXPECT_EQ(next.texts(), std::vector<std::string>{"value 4"});
    EXPECT_EQ(peer.clients().size(), 2u);
}

TEST_F(PipelineTest, CommandsWaitingForADialThatFailsAllGetItsText) {
    const testsupport::HeldPort held;  // never listening: connecting is refused
    const int port = held.port();
    auto pipeline = makePipeline("127.0.0.1:" + std::to_string(port));
    Batch batch(ctx_, *pipeline, 3);
    ASSERT_TRUE(runUntil(ctx_, [&] { return batch.done(); }));
    const std::string refused = "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
    EXPECT_EQ(batch.texts(), (std::vector<std::string>{refused, refused, refused}));
    // The three commands share a single dial attempt, and a failed attempt counts under dials as
    // well as under dial_failures.
    EXPECT_EQ(pipeline->figures().dials, 1u);
    EXPECT_EQ(pipeline->figures().dial_failures, 1u);
    EXPECT_EQ(pipeline->figures().open, 0);

    Batch again(ctx_, *pipeline, 1);
    ASSERT_TRUE(runUntil(ctx_, [&] { return again.done(); }));
    EXPECT_EQ(again.texts(), std::vector<std::string>{refused});
    // The failure is not remembered: a later command makes its own attempt, even though it meets
    // the same refusal.
    EXPECT_EQ(pipeline->figures().dials, 2u);
}

TEST_F(PipelineTest, TheCommandPastTheInFlightLimitFailsAtOnceWhicheverThreadIssuesIt) {
    // The peer lives on a thread of its own; two contexts of this thread
    // stand for two I/O threads, each with its connection.
    std::atomic<bool> stall{true};
    // The responder runs on the peer's thread while the test changes stall from its own, hence the
    // atomic. Every INCR gets the same 7, so no counter has to be shared between the threads.
    models_testing::PeerThread peer([&stall](const std::vector<std::string>& command) {
        if (!command.empty() && command[0] == "SELECT") return FakePeer::Answer{"+OK\r\n"};
        if (stall) return FakePeer::Answer{"", FakePeer::Then::kSilent};
        return FakePeer::Answer{":7\r\n"};
    });
    net::io_context other;
    auto pipeline = makePipeline(peer.address(), &std::chrono::steady_clock::now, shortDeadlines());
    Batch first(ctx_, *pipeline, 30);
    // Commands count as in flight while they still wait for the dial, so 30 alone would not show
    // that the connection is up; the open figure is awaited too.
    ASSERT_TRUE(runUntil(ctx_, [&] { return pipeline->in_flight() == 30 && pipeline->figures().open == 1; }));
    ctx_.run_for(100ms);  // written and waiting

    const auto started = std::chrono::steady_clock::now();
    Batch second(other, *pipeline, 30);
    // Only the second context runs here. With 30 commands already in flight, 20 more fit under the
    // limit of 50 and the last 10 are refused, so exactly 10 outcomes are expected while the rest
    // wait on the silent peer.
    ASSERT_TRUE(runUntil(other, [&] { return second.finished() == 10; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    const std::vector<std::string> texts = second.texts();
    // Commands are admitted in issue order, so the refused ones are at indexes 20 to 29.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 20, texts.end()),
              std::vector<std::string>(10, "connection pool exhausted"));
    EXPECT_EQ(pipeline->in_flight(), 50);
    EXPECT_EQ(pipeline->figures().exhausted, 10u);
    // Nothing has run ctx_ since the second batch was issued, so the first batch's deadlines
    // cannot have been acted on yet.
    EXPECT_EQ(first.finished(), 0u);

    // The fifty waiting time out; then there is room again.
    stall = false;
    // Each context has to be run in turn, since a batch's timeouts are handled only on the context
    // it was issued on. The in-flight count reaches zero after both have drained.
    ASSERT_TRUE(runUntil(ctx_, [&] { return first.done(); }));
    ASSERT_TRUE(runUntil(other, [&] { return second.done(); }));
    EXPECT_EQ(pipeline->in_flight(), 0);
    Batch after(ctx_, *pipeline, 1);
    ASSERT_TRUE(runUntil(ctx_, [&] { return after.done(); }));
    EXPECT_EQ(after.texts(), std::vector<std::string>{"value 7"});
}

TEST_F(PipelineTest, AConnectionUnusedForLongerThanTheIdleTimeoutIsDialledAgainAtItsNextUse) {
    auto calls = std::make_shared<int>(0);
    FakePeer peer(ctx_, incrScript(calls, [](int) { return std::nullopt; }));
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // The lambda and the test share one time point, so moving it ages the connection without any
    // real waiting.
    auto pipeline = makePipeline(peer.address(), [now] { return *now; });
    // EXPECT is used because ASSERT needs a function returning void. Should the command not
    // finish, the result is "(waiting)" and the caller's comparison fails too.
    const auto incr = [&] {
        Batch one(ctx_, *pipeline, 1);
        EXPECT_TRUE(runUntil(ctx_, [&] { return one.done(); }));
        return one.texts()[0];
    };
    EXPECT_EQ(incr(), "value 1");
    *now += 180s;  // exactly the timeout: still reused
    EXPECT_EQ(incr(), "value 2");
    EXPECT_EQ(peer.clients().size(), 1u);
    *now += 180s + 1ns;
    // The second use restarted the idle period, so the age here is 180s and 1ns, not the sum of
    // both steps; one nanosecond past the timeout is enough for a redial.
    EXPECT_EQ(incr(), "value 3");
    EXPECT_EQ(peer.clients().size(), 2u);
    EXPECT_EQ(pipeline->figures().stale_pruned, 1u);
    EXPECT_EQ(pipeline->figures().open, 1);
}

TEST_F(PipelineTest, BytesNobodyAskedForCloseTheConnection) {
    auto calls = std::make_shared<int>(0);
    FakePeer peer(ctx_, incrScript(calls, [](int n) -> std::optional<FakePeer::Answer> {
                      // Two replies to one command: the first answers it, and the 99 belongs to
                      // nobody.
                      if (n == 1) return FakePeer::Answer{":1\r\n:99\r\n"};
                      return std::nullopt;
                  }));
    auto pipeline = makePipeline(peer.address());
    Batch first(ctx_, *pipeline, 1);
    ASSERT_TRUE(runUntil(ctx_, [&] { return first.done(); }));
    EXPECT_EQ(first.texts(), std::vector<std::string>{"value 1"});
    // Awaited separately, because the caller can have its answer before the connection is closed
    // over the stray reply.
    ASSERT_TRUE(runUntil(ctx_, [&] { return pipeline->figures().open == 0; }));
    EXPECT_EQ(pipeline->figures().broken, 1u);
    Batch second(ctx_, *pipeline, 1);
    ASSERT_TRUE(runUntil(ctx_, [&] { return second.done(); }));
    EXPECT_EQ(second.texts(), std::vector<std::string>{"value 2"});  // never the stray 99
}

// The stray reply comes with the first answer; the next command is issued as
// that answer resumes its caller, so it is queued but not yet written when
// the reader sees the stray bytes. Taken as that command's reply, they would
// shift every later reply on the connection by one.
TEST_F(PipelineTest, BytesNobodyAskedForCloseTheConnectionWithCommandsQueuedBehindThem) {
    for (const bool idle_check : {false, true}) {
        SCOPED_TRACE(idle_check ? "idle check" : "no idle check");
        auto calls = std::make_shared<int>(0);
        FakePeer peer(ctx_, incrScript(calls, [](int n) -> std::optional<FakePeer::Answer> {
                          if (n == 1) return FakePeer::Answer{":1\r\n:99\r\n"};
                          return std::nullopt;
                      }));
        models::PipelineLimits limits;
        limits.idle_check = idle_check;
        auto pipeline = makePipeline(peer.address(), &std::chrono::steady_clock::now, limits);
        std::vector<std::string> texts;
        net::co_spawn(
            ctx_,
            [&]() -> net::awaitable<void> {
                // One coroutine issues the three in sequence, each after the outcome of the one
                // before, unlike a Batch, which issues all at once. That puts the second command
                // right behind the first answer. The coroutine uses texts and pipeline by
                // reference, so both must last until the third outcome.
                for (int i = 0; i < 3; ++i) texts.push_back(textOf(co_await models::RunCounterCommand(*pipeline, "INCR", "k")));
            },
            net::detached);
        ASSERT_TRUE(runUntil(ctx_, [&] { return texts.size() == 3; }));
        // Without the check the queued command fails with the connection; with
        // it, the command was never written and goes out on a fresh one.
        const std::vector<std::string> expected =
            idle_check ? std::vector<std::string>{"value 1", "value 2", "value 3"}
                       : std::vector<std::string>{"value 1", "protocol error: unexpected data after reply", "value 2"};
        // In the run without the check the third command reads 2, not 3: the failed one never
        // reached the peer's counter.
        EXPECT_EQ(texts, expected);
        EXPECT_EQ(pipeline->figures().broken, 1u);
        EXPECT_EQ(peer.clients().size(), 2u);
        EXPECT_EQ(pipeline->in_flight(), 0);
    }
}

// With the idle check, a connection the peer closed while nothing was in
// flight is replaced before the next batch is written; all of the batch goes
// out on the fresh connection, in one write.
TEST_F(PipelineTest, WithTheIdleCheckABatchForAConnectionClosedWhileIdleGoesOutOnAFreshOne) {
    auto calls = std::make_shared<int>(0);
    FakePeer peer(ctx_, incrScript(calls, [](int n) -> std::optional<FakePeer::Answer> {
                      if (n == 1) return FakePeer::Answer{":1\r\n", FakePeer::Then::kClose};
                      return std::nullopt;
                  }));
    models::PipelineLimits limits;
    limits.idle_check = true;
    auto pipeline = makePipeline(peer.address(), &std::chrono::steady_clock::now, limits);
    Batch first(ctx_, *pipeline, 1);
    ASSERT_TRUE(runUntil(ctx_, [&] { return first.done(); }));
    EXPECT_EQ(first.texts(), std::vector<std::string>{"value 1"});
    // The context may have stopped for lack of work, and the peer's close is handled on it too, so
    // it must be restarted and run before the next batch is issued.
    ctx_.restart();
    ctx_.run_for(50ms);  // the peer closes the connection

    Batch batch(ctx_, *pipeline, 3);
    ASSERT_TRUE(runUntil(ctx_, [&] { return batch.done(); }));
    // The counter spans both connections, so the batch continues at 2; a command sent twice would
    // leave a gap in these values.
    EXPECT_EQ(batch.texts(), (std::vector<std::string>{"value 2", "value 3", "value 4"}));
    ASSERT_EQ(peer.clients().size(), 2u);
    ASSERT_EQ(peer.reads().at(1).size(), 2u);  // the SELECT, then the three together
    EXPECT_EQ(peer.reads()[1][1], incrCommand() + incrCommand() + incrCommand());
    // The closed connection counts as broken although no command failed with it.
    EXPECT_EQ(pipeline->figures().broken, 1u);
    EXPECT_EQ(pipeline->figures().dials, 2u);
    EXPECT_EQ(pipeline->figures().open, 1);
}

TEST_F(PipelineTest, ARealServerCountsEveryCommandOfManyBatchesOnce) {
    const std::string address = testsupport::SharedRedisAddress();
    std::unique_ptr<testsupport::RedisServer> own;
    // Declared outside the condition so that a server started here lives until the end of the
    // test.
    if (address.empty()) own = std::make_unique<testsupport::RedisServer>();
    const std::string server = address.empty() ? own->address() : address;
    // A shared server may still hold a count from earlier use; the values below are expected to
    // start at 1.
    testsupport::RedisCommand(server, {"DEL", "k"});
    auto pipeline = makePipeline(server);
    std::vector<std::string> all;
    for (int round = 0; round < 20; ++round) {
        Batch batch(ctx_, *pipeline, 50);
        // Each round waits for its 50 outcomes before the batch goes out of scope, so 20 rounds
        // give 1000 results in issue order.
        ASSERT_TRUE(runUntil(ctx_, [&] { return batch.done(); }));
        for (const std::string& text : batch.texts()) all.push_back(text);
    }
    ASSERT_EQ(all.size(), 1000u);
    // A command lost or counted twice shifts every later value, so comparing each position catches
    // both. This relies on nothing else incrementing k on that server meanwhile.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], "value " + std::to_string(i + 1));
    EXPECT_EQ(pipeline->figures().dials, 1u);
    testsupport::RedisCommand(server, {"DEL", "k"});
}

}  // namespace
