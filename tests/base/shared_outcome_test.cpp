/*
 * Coroutines on io_contexts wait for a value that can be set once, and the tests check who wakes,
 * where and with what result. run() returns only when a context has no work left, so a wait that
 * never ended would hang its test instead of passing. Where the value must arrive during a wait,
 * waiting() is polled until the waiters are listed, and only then is Set called.
 */
#include "base/shared_outcome.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using Outcome = base::SharedOutcome<std::string>;

// Waiters on two contexts, each run by a thread of its own, the outcome set
// from a third: every waiter resumes on its own thread with the one value.
TEST(SharedOutcome, WakesEveryWaiterOnItsOwnThread) {
    auto outcome = std::make_shared<Outcome>();
    net::io_context contexts[2];
    std::atomic<int> woken{0};
    std::atomic<int> wrong_thread{0};
    constexpr int kPerContext = 50;
    std::thread::id thread_of[2];
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kPerContext; ++i) {
            // The body starts only once run() is called, after the loop has moved on, so c has to
            // be captured by value.
            net::co_spawn(contexts[c], [&, c, outcome]() -> net::awaitable<void> {
                const bool set = co_await outcome->Wait();
                if (std::this_thread::get_id() != thread_of[c]) ++wrong_thread;
                if (set && *outcome->get() == "ready") ++woken;
            }, net::detached);
        }
    }
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&, c] {
            // Written before run(), and the coroutines of context c execute on this thread alone,
            // so they can read the entry without a lock.
            thread_of[c] = std::this_thread::get_id();
            ++started;
            contexts[c].run();
        });
    }
    // Nothing else keeps the contexts running: the waits themselves must.
    while (outcome->waiting() < 2 * kPerContext) std::this_thread::yield();
    EXPECT_FALSE(outcome->ready());
    // All 100 waits (2 contexts of 50) are listed by now, so this wakes suspended coroutines
    // instead of meeting late arrivals.
    EXPECT_TRUE(outcome->Set("ready"));
    // The first value wins: a second Set reports false and changes nothing, as the last check of
    // the test confirms.
    EXPECT_FALSE(outcome->Set("later"));
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(woken.load(), 2 * kPerContext);
    EXPECT_EQ(wrong_thread.load(), 0);
    EXPECT_EQ(*outcome->get(), "ready");
}

TEST(SharedOutcome, AWaitAfterTheOutcomeCompletesAtOnce) {
    auto outcome = std::make_shared<Outcome>();
    ASSERT_TRUE(outcome->Set("done"));
    net::io_context context;
    bool set = false;
    net::co_spawn(context, [&]() -> net::awaitable<void> { set = co_await outcome->Wait(); }, net::detached);
    context.run();
    EXPECT_TRUE(set);
}

// One waiter gives up at its time limit; the others still get the outcome,
// and the one that gave up is no longer listed.
TEST(SharedOutcome, AWaiterThatTimesOutLeavesTheOthersWaiting) {
    auto outcome = std::make_shared<Outcome>();
    net::io_context context;
    // An optional tells a coroutine that never resumed (empty) from one that resumed with false.
    std::optional<bool> patient;
    std::optional<bool> hasty;
    net::co_spawn(context, [&]() -> net::awaitable<void> { patient = co_await outcome->Wait(); }, net::detached);
    net::co_spawn(context, [&]() -> net::awaitable<void> {
        hasty = co_await outcome->WaitFor(std::chrono::milliseconds(20));
        // The patient waiter alone is left; 2 here would mean that the timed-out wait is still
        // listed.
        EXPECT_EQ(outcome->waiting(), 1u);
        outcome->Set("after");
    }, net::detached);
    context.run();
    ASSERT_TRUE(hasty.has_value());
    EXPECT_FALSE(*hasty);
    ASSERT_TRUE(patient.has_value());
    EXPECT_TRUE(*patient);
}

TEST(SharedOutcome, WaitForReturnsTrueWhenTheOutcomeComesInTime) {
    auto outcome = std::make_shared<Outcome>();
    net::io_context context;
    std::optional<bool> got;
    net::co_spawn(context, [&]() -> net::awaitable<void> {
        // The limit is far longer than the setter needs, so true can only come from the value.
        got = co_await outcome->WaitFor(std::chrono::seconds(30));
    }, net::detached);
    std::thread setter([&] {
        while (outcome->waiting() == 0) std::this_thread::yield();
        outcome->Set("quick");
    });
    context.run();
    // run() may return while the setter is still inside Set, so the thread is joined before the
    // locals it uses go away.
    setter.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
}

}  // namespace
