/*
 * Drives a Logger end to end through sinks that record, block or fail, and checks the text, level,
 * time and order of what reaches them. The sinks are created by kind name inside the logger, so
 * the tests can't touch them directly; they share g_store instead, which the fixture clears before
 * each test. Before SetAsync a log call has written its record by the time it returns, so the
 * store can be read at once. After it a draining thread does the writing, and a test must flush or
 * destroy the logger before it counts records.
 */
#include "logging/logger.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/logging/test_util.hpp"

namespace {

using logging::Level;
using logging::TimePoint;

// One call of a sink's Write. The text is copied into a string because Write gets just a view,
// which need not outlive the call.
struct Record {
    TimePoint when;
    std::string text;
    int level;
};

// What the test sinks saw, and a gate that can hold the "gated" sink inside Write.
struct Store {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Record> records;
    bool gate_open = true;
    int entered = 0;
    // Run by CaptureSink::Write after the record is stored, with the lock released, so the hook
    // may lock the store or log again.
    std::function<void()> on_write;

    void Clear() {
        std::lock_guard<std::mutex> hold(lock);
        records.clear();
        gate_open = true;
        entered = 0;
        on_write = nullptr;
    }
    // The flag changes under the lock, so a writer can't test the old value and then go to sleep
    // after the notification has passed.
    void SetGate(bool open) {
        {
            std::lock_guard<std::mutex> hold(lock);
            gate_open = open;
        }
        changed.notify_all();
    }
    // Counts writes begun since Clear, not writes finished: a write stuck at the gate is included.
    // Returns false after 30 seconds instead of hanging the test.
    bool WaitEntered(int count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return entered >= count; });
    }
    // Returns a copy made under the lock, so a test can walk through it while a draining thread is
    // still adding records.
    std::vector<Record> Snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return records;
    }
};
Store g_store;

class CaptureSink : public logging::Sink {
public:
    explicit CaptureSink(bool gated) : gated_(gated) {}
    base::Status Init(std::string_view) override { return {}; }
    base::Status Write(TimePoint when, std::string_view text, int level) override {
        std::function<void()> hook;
        {
            std::unique_lock<std::mutex> hold(g_store.lock);
            // Counted before the gate, so WaitEntered(1) returns while the write is still held and
            // has no record yet.
            ++g_store.entered;
            g_store.changed.notify_all();
            // Waiting gives up the store's lock, which lets the test call SetGate or WaitEntered
            // while this write is stuck.
            if (gated_) g_store.changed.wait(hold, [] { return g_store.gate_open; });
            g_store.records.push_back({when, std::string(text), level});
            // Read after the gate has opened, so a hook installed while the write was held still
            // applies to it. The copy also lets the hook clear on_write without destroying the
            // function that is running.
            hook = g_store.on_write;
        }
        // Must stay outside the block above: the mutex is not recursive, and a hook that locks the
        // store would deadlock on it.
        if (hook) hook();
        return {};
    }
    void Flush() override {}

private:
    bool gated_;
};

// Fails either at Init, so that adding it fails, or at each Write, so that it can be added and
// then goes wrong while logging.
class FailingSink : public logging::Sink {
public:
    explicit FailingSink(bool fail_init) : fail_init_(fail_init) {}
    base::Status Init(std::string_view) override {
        if (fail_init_) return base::Error{"cannot start"};
        return {};
    }
    base::Status Write(TimePoint, std::string_view, int) override { return base::Error{"boom"}; }
    void Flush() override {}

private:
    bool fail_init_;
};

// The initialiser runs during static initialisation, so the four kinds exist before a test asks
// for them by name. Each factory call makes a new sink.
const bool kRegistered = [] {
    logging::RegisterSinkKind("capture", [] { return std::make_unique<CaptureSink>(false); });
    logging::RegisterSinkKind("gated", [] { return std::make_unique<CaptureSink>(true); });
    logging::RegisterSinkKind("failing", [] { return std::make_unique<FailingSink>(false); });
    logging::RegisterSinkKind("badinit", [] { return std::make_unique<FailingSink>(true); });
    return true;
}();

// Local needs the time zone in place. kZoneSet is defined earlier, in the included header, and is
// therefore initialised before this constant.
const TimePoint kNow = logtest::Local(2024, 3, 5, 10, 9, 8, 123);

// Whether thread `tid` of this process sleeps in the kernel (state S).
bool asleep(pid_t tid) {
    // For a thread that has already ended the file can't be opened and the text is empty; no
    // parenthesis is found and the answer is false.
    const std::string stat = logtest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // "tid (name) S ...": the name may hold spaces and parentheses of its own.
    const std::size_t name_end = stat.rfind(')');
    // The state letter stands two places after the last parenthesis. In "7 (a) b) S 1" that
    // parenthesis is at index 7, so index 9 is read and gives S.
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

class LoggerTest : public ::testing::Test {
protected:
    // The store outlives a single test, so records, hook, gate and count are put back here.
    void SetUp() override { g_store.Clear(); }
    void TearDown() override { g_store.SetGate(true); }
};

TEST_F(LoggerTest, LinesCarryTagFileAndLineAndMessage) {
    logging::Logger logger([] { return kNow; });
    ASSERT_TRUE(logger.AddSink("capture").ok());
    logger.SetFileLine(true, 4);
    const std::vector<std::pair<Level, std::string>> cases = {
        {Level::kEmergency, "[M] "}, {Level::kAlert, "[A] "},  {Level::kCritical, "[C] "},
        {Level::kError, "[E] "},     {Level::kWarning, "[W] "}, {Level::kNotice, "[N] "},
        {Level::kInformational, "[I] "}, {Level::kDebug, "[D] "},
    };
    std::vector<std::string> want;
    for (const auto& [level, tag] : cases) {
        // Site takes the source position where it is constructed, and __LINE__ must give the same
        // number, so the two statements have to share a line.
        const logging::Site site("got %d"); const int line = __LINE__;
        const logging::Arg args[] = {logging::Arg(42)};
        logger.Log(level, site, args, 1);
        want.push_back(tag + "[logger_test.cpp:" + std::to_string(line) + "] got 42");
    }
    const auto records = g_store.Snapshot();
    ASSERT_EQ(records.size(), want.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        SCOPED_TRACE(want[k]);
        EXPECT_EQ(records[k].text, want[k]);
        // The cases are listed in numeric order of level, so the index is the expected number: 0
        // for kEmergency up to 7 for kDebug. Adding or moving a case must keep that order.
        EXPECT_EQ(records[k].level, static_cast<int>(k));
        EXPECT_EQ(records[k].when, kNow);
    }
}

TEST_F(LoggerTest, FileAndLineIsOffAtCreationAndFallsBackWhenUnknown) {
    logging::Logger logger([] { return kNow; });
    ASSERT_TRUE(logger.AddSink("capture").ok());
    EXPECT_FALSE(logger.file_line());
    EXPECT_EQ(logger.call_depth(), 2);
    // The format has no verbs, so the arguments are appended with spaces between them. The
    // temporary vector lives until the end of the full statement, which keeps its data valid
    // during the call.
    logger.Log(Level::kWarning, logging::Site("count"), std::vector<logging::Arg>{1, 2}.data(), 2);
    logger.SetFileLine(true, 4);
    EXPECT_EQ(logger.call_depth(), 4);
    logger.Log(Level::kNotice, logging::Site("nowhere", std::source_location()), nullptr, 0);
    const auto records = g_store.Snapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "[W] count 1 2");
    EXPECT_EQ(records[1].text, "[N] [???:0] nowhere");
}

TEST_F(LoggerTest, ConsoleLineIsWholeAndColoured) {
    logging::Logger logger([] { return kNow; });  // its creation-time console sink
    const std::string out = logtest::CaptureStdout([&] {
        const logging::Arg args[] = {logging::Arg("8080")};
        logger.Log(Level::kInformational, logging::Site("http server Running on http://%s"), args, 1);
    });
    // The time header stays outside the colour codes, and the reset comes before the line feed, so
    // the colour doesn't run into the next line.
    EXPECT_EQ(out, "2024/03/05 10:09:08.123 \x1b[1;34m[I] http server Running on http://8080\x1b[0m\n");
}

TEST_F(LoggerTest, LineWriterPrefixesAndDropsOneLineFeed) {
    logging::Logger logger([] { return kNow; });
    ASSERT_TRUE(logger.AddSink("capture").ok());
    logger.LogLine("http", "accept failed\n", std::source_location::current());
    // The prefix is put in upper case and a single trailing line feed is removed: "two\n\n" keeps
    // one of its two.
    logger.LogLine("Http", "two\n\n", std::source_location::current());
    logger.SetFileLine(true, 4);
    const auto where = std::source_location::current(); const int line = __LINE__;
    logger.LogLine("HTTP", "tls: bad record", where);
    const auto records = g_store.Snapshot();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "[HTTP] accept failed");
    EXPECT_EQ(records[1].text, "[HTTP] two\n");
    EXPECT_EQ(records[2].text, "[logger_test.cpp:" + std::to_string(line) + "] [HTTP] tls: bad record");
    // Level 0 is the number of kEmergency, yet these lines carry no [M] tag; LogLine puts its own
    // prefix there.
    for (const Record& r : records) EXPECT_EQ(r.level, 0);
}

TEST_F(LoggerTest, FirstAddReplacesTheCreationConsole) {
    logging::Logger logger;
    EXPECT_EQ(logger.SinkNames(), std::vector<std::string>{"console"});
    EXPECT_FALSE(logger.initialised());
    ASSERT_TRUE(logger.AddSink("capture").ok());
    EXPECT_TRUE(logger.initialised());
    EXPECT_EQ(logger.SinkNames(), std::vector<std::string>{"capture"});
    ASSERT_TRUE(logger.AddSink("console", "").ok());
    EXPECT_EQ(logger.SinkNames(), (std::vector<std::string>{"capture", "console"}));

    // A refused add must leave the list as it was, whether the name is taken or the kind is
    // unknown. The names are compared again after both failures.
    const auto duplicate = logger.AddSink("capture");
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error().text, "logging: duplicate sink name \"capture\"");
    const auto unknown = logger.AddSink("smtp");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().text, "logging: unknown sink kind \"smtp\"");
    EXPECT_EQ(logger.SinkNames(), (std::vector<std::string>{"capture", "console"}));

    ASSERT_TRUE(logger.RemoveSink("console").ok());
    const auto again = logger.RemoveSink("console");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text, "logging: no sink named \"console\"");
    EXPECT_EQ(logger.SinkNames(), std::vector<std::string>{"capture"});

    // Reset empties the list but leaves the logger initialised. The console added next is
    // therefore an ordinary sink, and adding "capture" after it doesn't push it out as it did the
    // creation-time one.
    logger.Reset();
    EXPECT_TRUE(logger.SinkNames().empty());
    EXPECT_TRUE(logger.initialised());
    ASSERT_TRUE(logger.AddSink("console").ok());
    ASSERT_TRUE(logger.AddSink("capture").ok());
    EXPECT_EQ(logger.SinkNames(), (std::vector<std::string>{"console", "capture"}));
}

TEST_F(LoggerTest, FailedInitWritesOneLineAndAddsNothing) {
    logging::Logger logger;
    base::Status st;
    const std::string err = logtest::CaptureStderr([&] { st = logger.AddSink("badinit", "{}"); });
    ASSERT_FALSE(st.ok());
    // The caller gets the sink's own error text unchanged; the "logging.AddSink: " prefix appears
    // just in the line on standard error.
    EXPECT_EQ(st.error().text, "cannot start");
    EXPECT_EQ(err, "logging.AddSink: cannot start\n");
    EXPECT_TRUE(logger.SinkNames().empty());  // the first add dropped the console all the same
    EXPECT_TRUE(logger.initialised());
}

TEST_F(LoggerTest, ApplyOutputsResetsAddsAndReportsEachFailure) {
    logging::Logger logger;
    const std::string err = logtest::CaptureStderr([&] {
        logger.ApplyOutputs({{"capture", ""}, {"badinit", R"({"x":1})"}, {"smtp", ""}, {"console", "{}"}}, true);
    });
    // A failed Init gives two lines, one from AddSink and one from ApplyOutputs with the quoted
    // config. An unknown kind gives just the second. Neither stops the outputs that follow, so
    // "console" is still added.
    EXPECT_EQ(err,
              "logging.AddSink: cannot start\n"
              "badinit with the config \"{\\\"x\\\":1}\" got err:cannot start\n"
              "smtp with the config \"\" got err:logging: unknown sink kind \"smtp\"\n");
    EXPECT_EQ(logger.SinkNames(), (std::vector<std::string>{"capture", "console"}));
    EXPECT_TRUE(logger.file_line());
    EXPECT_EQ(logger.call_depth(), 4);
}

TEST_F(LoggerTest, SinkWriteFailureIsReportedAndOthersStillWrite) {
    logging::Logger logger([] { return kNow; });
    // The failing sink is added first, so its error comes before "capture" has its turn. It also
    // stays in the list after an error, hence one line for each of the two messages.
    ASSERT_TRUE(logger.AddSink("failing").ok());
    ASSERT_TRUE(logger.AddSink("capture").ok());
    const std::string err = logtest::CaptureStderr([&] {
        logger.LogText(Level::kError, "first", std::source_location::current());
        logger.LogText(Level::kError, "second", std::source_location::current());
    });
    EXPECT_EQ(err,
              "unable to WriteMsg to adapter:failing,error:boom\n"
              "unable to WriteMsg to adapter:failing,error:boom\n");
    EXPECT_EQ(g_store.Snapshot().size(), 2u);
}

TEST_F(LoggerTest, QueuedEntriesKeepTheirLoggingTimeAndOrder) {
    std::atomic<int> tick{0};
    // The clock moves on 1 ms at each reading, so record k has kNow + k ms only if the clock is
    // read once per entry and in logging order.
    logging::Logger logger([&tick] { return kNow + std::chrono::milliseconds(tick++); });
    ASSERT_TRUE(logger.AddSink("capture").ok());
    logger.SetAsync();
    g_store.SetGate(true);
    for (int k = 0; k < 100; ++k) logger.LogText(Level::kDebug, std::to_string(k), std::source_location::current());
    logger.Flush();
    const auto records = g_store.Snapshot();
    ASSERT_EQ(records.size(), 100u);
    for (int k = 0; k < 100; ++k) {
        EXPECT_EQ(records[static_cast<std::size_t>(k)].text, "[D] " + std::to_string(k));
        EXPECT_EQ(records[static_cast<std::size_t>(k)].when, kNow + std::chrono::milliseconds(k));
    }
}

TEST_F(LoggerTest, FullQueueBlocksTheCallerAndDropsNothing) {
    logging::Logger logger([] { return kNow; });
    ASSERT_TRUE(logger.AddSink("gated").ok());
    logger.SetAsync();
    g_store.SetGate(false);
    logger.LogText(Level::kDebug, "taken", std::source_location::current());
    // Waiting here makes sure the first entry has left the queue, so the whole capacity is free
    // for the 1000 that follow.
    ASSERT_TRUE(g_store.WaitEntered(1));  // the draining thread holds it, stuck in the sink

    // 1000 more fill the queue without blocking.
    auto fill = std::async(std::launch::async, [&] {
        for (int k = 0; k < 1000; ++k) logger.LogText(Level::kDebug, std::to_string(k), std::source_location::current());
    });
    const bool filled = fill.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A plain expectation, because the test must go on to open the gate. Returning early would
    // leave the future's destructor waiting for a filler that can't finish.
    EXPECT_TRUE(filled);
    std::atomic<bool> returned{false};
    std::atomic<pid_t> caller{0};
    std::thread blocked([&] {
        // Published so that the loop below can look this thread up in /proc; 0 means that it has
        // not started yet.
        caller = ::gettid();
        logger.LogText(Level::kDebug, "one too many", std::source_location::current());
        returned = true;
    });
    // Blocking is seen as the caller asleep inside LogText: nothing else here
    // puts it to sleep (the filler is done and the draining thread is held in
    // the sink, off the queue's lock), whereas a caller that does not block
    // returns at once, however late it gets to run.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends when the call returns, when the caller is seen asleep, or after 30 seconds. The
    // expectations that follow tell these outcomes apart.
    while (!returned.load() && !(caller.load() != 0 && asleep(caller.load())) &&
           std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(caller.load() != 0 && asleep(caller.load()));
    // The gate must open before the join, since the blocked caller needs the draining thread to
    // free a slot.
    g_store.SetGate(true);
    blocked.join();
    fill.wait();
    logger.Flush();
    const auto records = g_store.Snapshot();
    // 1 entry held in the sink, 1000 in the queue and 1 from the blocked caller. The held one
    // comes first, so message k is at index k + 1.
    ASSERT_EQ(records.size(), 1002u);
    EXPECT_EQ(records.front().text, "[D] taken");
    for (int k = 0; k < 1000; ++k) EXPECT_EQ(records[static_cast<std::size_t>(k) + 1].text, "[D] " + std::to_string(k));
    EXPECT_EQ(records.back().text, "[D] one too many");
}

TEST_F(LoggerTest, ConcurrentWritersThroughASmallQueueLoseNothing) {
    logging::Logger logger([] { return kNow; });
    ASSERT_TRUE(logger.AddSink("capture").ok());
    // Eight slots against 4 x 2000 = 8000 entries keep the writers running into a full queue.
    logger.SetAsync(8);
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&logger, t] {
            for (int k = 0; k < kEach; ++k) {
                const logging::Arg args[] = {logging::Arg(t), logging::Arg(k)};
                logger.Log(Level::kInformational, logging::Site("%d:%d"), args, 2);
                // True at 0, 500, 1000 and 1500, so flushes overlap with the other writers'
                // logging.
                if (k % 500 == 0) logger.Flush();
            }
        });
    }
    for (std::thread& w : writers) w.join();
    logger.Flush();
    const auto records = g_store.Snapshot();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const Record& r : records) {
        int t = 0;
        int k = 0;
        ASSERT_EQ(std::sscanf(r.text.c_str(), "[I] %d:%d", &t, &k), 2) << r.text;
        // Writers may interleave freely, but the numbers from one writer must arrive without a
        // gap. next[t] holds the number due from writer t.
        ASSERT_EQ(k, next[static_cast<std::size_t>(t)]) << "writer " << t << " out of order";
        ++next[static_cast<std::size_t>(t)];
    }
}

TEST_F(LoggerTest, FlushGivesUpOnAStuckSinkAndFlushFromTheWriterReturns) {
    logging::Logger logger([] { return kNow; });
    ASSERT_TRUE(logger.AddSink("gated").ok());
    logger.SetAsync();
    g_store.SetGate(false);
    logger.LogText(Level::kDebug, "stuck", std::source_location::current());
    // The write can't finish while the gate is shut, so the flush has to run out of time and say
    // so.
    EXPECT_FALSE(logger.FlushFor(std::chrono::milliseconds(100)));
    {
        // A sink that flushes and logs from inside its own write must not deadlock.
        std::lock_guard<std::mutex> hold(g_store.lock);
        g_store.on_write = [&logger] {
            {
                std::lock_guard<std::mutex> again(g_store.lock);
                // Without this the hook's own message would run the hook again when it is written,
                // and log without end.
                g_store.on_write = nullptr;  // only the first write re-enters
            }
            // Runs on the draining thread, which would wait for itself if Flush waited here for
            // the queue to empty.
            logger.Flush();
            logger.LogText(Level::kDebug, "from the writer", std::source_location::current());
        };
    }
    g_store.SetGate(true);
    // Has to cover the entry queued by the hook as well as the held one, since two records are
    // expected right after it.
    EXPECT_TRUE(logger.FlushFor(std::chrono::seconds(60)));
    const auto records = g_store.Snapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].text, "[D] from the writer");
}

TEST_F(LoggerTest, DestroyingALoggerWritesWhatIsQueued) {
    {
        logging::Logger logger([] { return kNow; });
        ASSERT_TRUE(logger.AddSink("capture").ok());
        logger.SetAsync(4);
        // There is no flush: leaving the scope destroys the logger, and its destructor must write
        // what is still queued before it returns.
        for (int k = 0; k < 50; ++k) logger.LogText(Level::kDebug, "x", std::source_location::current());
    }
    EXPECT_EQ(g_store.Snapshot().size(), 50u);
}

}  // namespace
