/*
 * Drives the failure log with a fake clock and a sink that collects its lines, so that timing and
 * wording can be checked exactly without sleeping. The first test replays scripted failures and
 * successes and compares the lines written at each step. The second reports from several threads
 * while the clock stands still, then moves the clock on and adds up the counts in the recovery
 * lines.
 */
#include "models/failure_log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// A kind is passed to the log as its index here, and the log writes the name found at that index.
// The constants below must therefore follow this order.
constexpr std::array<std::string_view, 6> kKinds = {"pool_exhausted", "dial", "timeout", "io", "server", "reply"};
constexpr std::size_t kExhausted = 0, kDial = 1, kTimeout = 2, kServer = 4;

constexpr std::string_view kRefused = "dial tcp 127.0.0.1:6379: connect: connection refused";
constexpr std::string_view kReset = "dial tcp 127.0.0.1:6379: connect: connection reset by peer";
constexpr std::string_view kLate = "read tcp 127.0.0.1:40000->127.0.0.1:6379: i/o timeout";
constexpr std::string_view kLimit = "connection pool exhausted";

// One event at a time on the fake clock: a failure (kind, reason, request
// id) or, with `succeeded`, a success; then the lines it must have written.
struct Step {
    // Time on the fake clock counted from the start of the script, not from the previous step.
    Ms at;
    bool succeeded;
    std::size_t kind;
    std::string_view reason;
    std::string_view request;
    // Everything this one step must write, in order; empty means that the step must stay silent.
    std::vector<std::string> lines;
};
// A call without lines states that the failure is counted but held back. The request id comes last
// because few steps need one.
Step fail(Ms at, std::size_t kind, std::string_view reason, std::vector<std::string> lines = {},
          std::string_view request = {}) {
    return Step{at, false, kind, reason, request, std::move(lines)};
}
Step succeed(Ms at, std::vector<std::string> lines = {}) { return Step{at, true, 0, {}, {}, std::move(lines)}; }

// A sequence replayed against a log of its own, with steps in rising time order.
struct Script {
    std::string_view name;
    std::vector<Step> steps;
};

// Holds a log together with the clock and the sink it calls. Both callbacks capture this object's
// address, so a copied or moved Recorder would still use the old one's time and lines.
class Recorder {
public:
    models::FailureLog log{kKinds, [this] { return now; }, [this](std::string_view line) { lines.emplace_back(line); }};
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> lines;
};

TEST(FailureLog, WritesTheFirstFailureAtOnceThenAtMostALineASecondPerKindAndTheRecovery) {
    // In the outage script the dial line at 100 ms holds back the failure at 1099 ms, 999 ms
    // later, but not the one at 1100 ms, which reports 4: those at 200, 900, 1099 and 1100.
    // Recovery at 3104 ms gives 3.004 s, measured from the first failure. In the last script the
    // successes at 30 and 50 ms come too soon after the recovery line at 10 ms and write nothing,
    // so the outage begun at 20 ms stays open: the recovery at 1010 ms reports 0.990 s and all 3
    // failures.
    const std::vector<Script> scripts = {
        {"success while healthy writes nothing",
         {succeed(0ms), succeed(5000ms)}},
        {"an outage of one kind",
         {succeed(0ms),
          fail(100ms, kDial, kRefused, {"redis: dial failure: " + std::string(kRefused)}),
          fail(200ms, kDial, kRefused), fail(900ms, kDial, kRefused), fail(1099ms, kDial, kRefused),
          // A second after the last line: the count of everything since it,
          // and the latest reason, which may differ.
          fail(1100ms, kDial, kReset,
               {"redis: dial failures: 4 since the last line, latest: " + std::string(kReset)}),
          fail(1500ms, kDial, kRefused), fail(2099ms, kDial, kRefused),
          fail(2100ms, kDial, kRefused,
               {"redis: dial failures: 3 since the last line, latest: " + std::string(kRefused)}),
          fail(2500ms, kDial, kRefused), fail(2600ms, kDial, kRefused),
          // The recovery carries the two no line has counted yet.
          succeed(3104ms, {"redis: recovered after 3.004 s; failed: dial 10 (2 since its last line)"}),
          succeed(3200ms)}},
        {"kinds are independent",
         {fail(0ms, kDial, kRefused, {"redis: dial failure: " + std::string(kRefused)}),
          fail(300ms, kTimeout, kLate, {"redis: timeout failure: " + std::string(kLate)}),
          fail(500ms, kDial, kRefused), fail(600ms, kTimeout, kLate),
          fail(1000ms, kDial, kRefused,
               {"redis: dial failures: 2 since the last line, latest: " + std::string(kRefused)}),
          fail(1200ms, kTimeout, kLate),
          fail(1300ms, kTimeout, kLate,
               {"redis: timeout failures: 3 since the last line, latest: " + std::string(kLate)}),
          succeed(1400ms, {"redis: recovered after 1.400 s; failed: dial 3, timeout 4"})}},
        {"the request id of the failing request ends the failure lines",
         {fail(0ms, kServer, "ERR oops", {"redis: server failure: ERR oops request 7f3a"}, "7f3a"),
          fail(10ms, kServer, "ERR oops", {}, "7f3b"),
          fail(1000ms, kServer, "ERR again",
               {"redis: server failures: 2 since the last line, latest: ERR again request 7f3c"}, "7f3c"),
          succeed(2000ms, {"redis: recovered after 2.000 s; failed: server 3"})}},
        {"a new outage after a healthy spell is written at once",
         {fail(0ms, kDial, kRefused, {"redis: dial failure: " + std::string(kRefused)}),
          succeed(10ms, {"redis: recovered after 0.010 s; failed: dial 1"}),
          fail(5000ms, kDial, kRefused, {"redis: dial failure: " + std::string(kRefused)}),
          fail(5001ms, kDial, kRefused),
          succeed(9000ms, {"redis: recovered after 4.000 s; failed: dial 2 (1 since its last line)"})}},
        {"a failure that comes and goes writes at most a line a second of each",
         {fail(0ms, kExhausted, kLimit, {"redis: pool_exhausted failure: " + std::string(kLimit)}),
          succeed(10ms, {"redis: recovered after 0.010 s; failed: pool_exhausted 1"}),
          // Within a second of the kind's last line: counted, not written.
          fail(20ms, kExhausted, kLimit), succeed(30ms), fail(40ms, kExhausted, kLimit), succeed(50ms),
          fail(1000ms, kExhausted, kLimit,
               {"redis: pool_exhausted failures: 3 since the last line, latest: " + std::string(kLimit)}),
          succeed(1010ms, {"redis: recovered after 0.990 s; failed: pool_exhausted 3"}),
          // Held back again, and then said by the recovery alone.
          fail(1020ms, kExhausted, kLimit),
          succeed(2010ms, {"redis: recovered after 0.990 s; failed: pool_exhausted 1 (1 since its last line)"})}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // A fresh log for each script, so no count or time limit carries over from the one before.
        Recorder recorder;
        for (const Step& step : script.steps) {
            SCOPED_TRACE(step.at.count());
            // The clock must be set before the report, since the log reads the time through its
            // callback.
            recorder.now = std::chrono::steady_clock::time_point(step.at);
            // Cleared so that the comparison sees this step's lines alone.
            recorder.lines.clear();
            if (step.succeeded) {
                recorder.log.Succeeded();
            } else {
                recorder.log.Failed(step.kind, step.reason, step.request);
            }
            // Compares the whole list, so an extra line fails as surely as a missing one.
            EXPECT_EQ(recorder.lines, step.lines);
        }
    }
}

// Failures and successes from several threads at once: every failure is
// counted once, by the recovery lines together, and while the clock stands
// still no kind writes a second line and only one recovery is written.
TEST(FailureLog, CountsEveryFailureOnceUnderConcurrentReports) {
    // Atomic because the log may read the clock from any of the reporting threads.
    std::atomic<std::int64_t> now_ms{5000};
    std::vector<std::string> lines;
    models::FailureLog log(
        kKinds, [&now_ms] { return std::chrono::steady_clock::time_point(Ms(now_ms.load())); },
        [&lines](std::string_view line) { lines.emplace_back(line); });
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread follows its failure with a success at once, so one thread's success
                // can land between the failures of others.
                log.Failed(kDial, kRefused, {});
                log.Succeeded();
            }
        });
    }
    // All threads must have finished before the lines are read below.
    for (std::thread& thread : threads) thread.join();
    // Two seconds on, past the one-second limit, so the last success can write the recovery that
    // was held back while the clock stood still.
    now_ms = 7000;
    log.Succeeded();

    // The first failure, the recovery at the frozen time and the final recovery; the indexing
    // below needs all three.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "redis: dial failure: " + std::string(kRefused));
    std::smatch first, last;
    ASSERT_TRUE(std::regex_match(lines[1], first, std::regex(R"(redis: recovered after 0\.000 s; failed: dial (\d+))")))
        << lines[1];
    ASSERT_TRUE(std::regex_match(lines[2], last,
                                 std::regex(R"(redis: recovered after 2\.000 s; failed: dial (\d+) \((\d+) since its last line\))")))
        << lines[2];
    // No dial failure line was written after the first recovery, so everything in the last one is
    // still uncounted and its two numbers agree.
    EXPECT_EQ(last[1], last[2]);
    // Both recoveries together must account for 4 * 500 = 2000 failures: a first count of 1 leaves
    // 1999 for the last.
    EXPECT_EQ(std::stoi(first[1]) + std::stoi(last[1]), kThreads * kEach);
}

}  // namespace
