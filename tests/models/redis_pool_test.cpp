// The pool's bookkeeping on a fake clock and a fake dial routine: the
// connections are real objects on unopened sockets, so nothing touches the
// network and every step is deterministic.
#include "models/redis_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "models_testing.hpp"

namespace {

namespace net = boost::asio;
using models::RedisConnection;
using models::RedisHandle;
using models::RedisPool;
using models_testing::RunAwaitable;
using namespace std::chrono_literals;

// Each test gets its own context, clock and dial counter, and steers the pool by moving now_,
// setting dial_error_ or arming gate_. Everything runs on the test's thread, so these fields need
// no lock.
class PoolTest : public ::testing::Test {
protected:
    // Both lambdas keep `this` and read the fixture's fields when the pool calls them, not when it
    // is built, so a change to now_ or dial_error_ takes effect at the next borrow.
    explicit PoolTest(models::RedisPoolLimits limits = {}) : pool_([this](const models::DialLimits&) { return fakeDial(); }, [this] { return now_; }, limits) {}

    // A refused borrow comes back as a handle whose ok() is false. One that waited for a free
    // connection instead would run into RunAwaitable's time limit and throw.
    RedisHandle borrow() { return RunAwaitable(ctx_, pool_.Borrow()); }

    // Borrows `count` connections at once and keeps them.
    std::vector<RedisHandle> borrowMany(int count) {
        std::vector<RedisHandle> handles;
        for (int i = 0; i < count; ++i) {
            handles.push_back(borrow());
            // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can't be used in a
            // function that returns a value.
            EXPECT_TRUE(handles.back().ok());
        }
        return handles;
    }

    net::awaitable<base::Result<std::unique_ptr<RedisConnection>>> fakeDial() {
        // Cancelling the timer ends the wait with an error; kUseTuple delivers that as a value, so
        // the dial carries on instead of throwing.
        if (gate_) co_await gate_->async_wait(models_testing::kUseTuple);
        // Checked before the counter, so dials_ counts successful dials only, whereas the pool's
        // own `dials` figure includes failed ones.
        if (dial_error_) co_return base::Error{*dial_error_};
        ++dials_;
        // Named by their dial number: a closed connection's address may be reused.
        co_return std::make_unique<RedisConnection>(net::ip::tcp::socket(ctx_), "", "fake:" + std::to_string(dials_));
    }

    net::io_context ctx_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(24)};
    int dials_ = 0;
    std::optional<std::string> dial_error_;
    std::unique_ptr<net::steady_timer> gate_;  // when set, dials wait until it is cancelled
    // Declared last and so destroyed first: the sockets in its idle connections must go before
    // ctx_, and its lambdas use the fields above.
    RedisPool pool_;
};

// The order of return decides, not the order of dialling: returned as first, third, second, the
// connections are handed out as second, third, first.
TEST_F(PoolTest, HandsOutTheMostRecentlyReturnedConnectionFirst) {
    std::vector<RedisHandle> held = borrowMany(3);
    ASSERT_EQ(dials_, 3);
    RedisConnection* const first = held[0].connection();
    RedisConnection* const second = held[1].connection();
    RedisConnection* const third = held[2].connection();
    held[0].Return();
    now_ += 1s;
    held[2].Return();
    now_ += 1s;
    held[1].Return();
    EXPECT_EQ(pool_.idle_count(), 3u);

    RedisHandle a = borrow();
    RedisHandle b = borrow();
    RedisHandle c = borrow();
    EXPECT_EQ(a.connection(), second);
    EXPECT_EQ(b.connection(), third);
    EXPECT_EQ(c.connection(), first);
    EXPECT_EQ(dials_, 3);  // no borrow test, no new dial
    EXPECT_EQ(pool_.open_count(), 3);
}

// The limit is inclusive: an age of exactly 180 s is still reused, and the next test shows that
// one nanosecond more is not.
TEST_F(PoolTest, ReusesAConnectionIdleForExactlyTheTimeout) {
    RedisHandle handle = borrow();
    RedisConnection* const connection = handle.connection();
    handle.Return();
    now_ += 180s;
    RedisHandle again = borrow();
    EXPECT_EQ(again.connection(), connection);
    EXPECT_EQ(dials_, 1);
}

TEST_F(PoolTest, ClosesAConnectionIdleForLongerThanTheTimeout) {
    RedisHandle handle = borrow();
    handle.Return();
    now_ += 180s + 1ns;
    RedisHandle fresh = borrow();
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.connection()->remote(), "fake:2");
    EXPECT_EQ(dials_, 2);
    // One open, not two: the stale connection gave up its slot when it was closed.
    EXPECT_EQ(pool_.open_count(), 1);
    EXPECT_EQ(pool_.idle_count(), 0u);
}

TEST_F(PoolTest, PrunesOnlyStaleConnectionsAndKeepsTheRest) {
    std::vector<RedisHandle> held = borrowMany(3);
    RedisConnection* const newest = held[2].connection();
    held[0].Return();  // returned at t
    now_ += 10s;
    held[1].Return();  // t + 10 s
    now_ += 10s;
    held[2].Return();  // t + 20 s
    now_ += 170s + 1ns;  // the first two are past 180 s, the last is at 170 s
    // This single borrow closes both stale connections and takes the third, so the open count
    // falls from 3 to 1 without a fourth dial.
    RedisHandle handle = borrow();
    EXPECT_EQ(handle.connection(), newest);
    EXPECT_EQ(pool_.open_count(), 1);
    EXPECT_EQ(pool_.idle_count(), 0u);
    EXPECT_EQ(dials_, 3);
}

TEST_F(PoolTest, AfterAQuietSpellClosesEveryIdleConnectionThenDials) {
    std::vector<RedisHandle> held = borrowMany(50);
    for (RedisHandle& handle : held) handle.Return();
    EXPECT_EQ(pool_.idle_count(), 50u);
    now_ += 181s;
    RedisHandle handle = borrow();
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(dials_, 51);
    EXPECT_EQ(pool_.open_count(), 1);
    EXPECT_EQ(pool_.idle_count(), 0u);
}

// With the default limits 50 connections may be open. The refused handle keeps its error, so
// Execute on it reports the same text as the borrow did.
TEST_F(PoolTest, TheFiftyFirstBorrowFailsAtOnceAndTheNextSucceedsAfterOneReturn) {
    std::vector<RedisHandle> held = borrowMany(50);
    EXPECT_EQ(pool_.open_count(), 50);

    RedisHandle refused = borrow();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "connection pool exhausted");
    EXPECT_EQ(dials_, 50);
    const std::string_view args[] = {"k"};
    const auto reply = RunAwaitable(ctx_, refused.Execute("GET", args));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text, "connection pool exhausted");
    refused.Return();  // nothing to give back
    // The refused handle never held a slot; if returning it lowered the count, a fifty-first
    // connection could be opened.
    EXPECT_EQ(pool_.open_count(), 50);

    RedisConnection* const freed = held[17].connection();
    held[17].Return();
    RedisHandle next = borrow();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.connection(), freed);
    EXPECT_EQ(dials_, 50);
    EXPECT_EQ(pool_.open_count(), 50);
}

TEST_F(PoolTest, ConnectionsBeingDialledCountTowardTheLimit) {
    // A timer set to the end of time doesn't expire by itself, so the dials stay suspended until
    // the test cancels it.
    gate_ = std::make_unique<net::steady_timer>(ctx_, std::chrono::steady_clock::time_point::max());
    // Sized once and not resized afterwards, because the coroutines below hold references to its
    // elements.
    std::vector<std::optional<RedisHandle>> dialling(50);
    for (auto& slot : dialling) {
        net::co_spawn(ctx_, [this, &slot]() -> net::awaitable<void> { slot.emplace(co_await pool_.Borrow()); },
                      net::detached);
    }
    // poll() runs what is ready without waiting: each borrow takes its slot and stops at the gate,
    // so 50 are open while dials_ is still 0.
    ctx_.poll();
    EXPECT_EQ(pool_.open_count(), 50);

    RedisHandle refused = borrow();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "connection pool exhausted");

    // One cancel wakes all fifty waits; the poll below then runs every borrow to its end.
    gate_->cancel();
    ctx_.restart();
    ctx_.poll();
    for (auto& slot : dialling) {
        ASSERT_TRUE(slot.has_value());
        EXPECT_TRUE(slot->ok());
    }
    EXPECT_EQ(dials_, 50);
}

TEST_F(PoolTest, AFailedDialGivesItsSlotBack) {
    dial_error_ = "dial tcp 127.0.0.1:1: connect: connection refused";
    RedisHandle failed = borrow();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "dial tcp 127.0.0.1:1: connect: connection refused");
    EXPECT_EQ(pool_.open_count(), 0);

    dial_error_.reset();
    RedisHandle handle = borrow();  // nothing cached: this dials again
    EXPECT_TRUE(handle.ok());
    // Still 1 after two attempts, since fakeDial leaves the failed one out of dials_.
    EXPECT_EQ(dials_, 1);
    EXPECT_EQ(pool_.open_count(), 1);
}

TEST_F(PoolTest, ABrokenConnectionNeverGoesBackToTheIdleList) {
    RedisHandle handle = borrow();
    RedisConnection* const connection = handle.connection();
    const base::Error recorded = connection->MarkBroken(base::Error{"EOF"});
    EXPECT_EQ(recorded.text, "EOF");
    connection->MarkBroken(base::Error{"later failure"});
    EXPECT_EQ(connection->broken_error()->text, "EOF");  // the first one stays

    // The connection is closed here instead of listed as idle, which frees its slot, so the next
    // borrow has to dial.
    handle.Return();
    EXPECT_EQ(pool_.open_count(), 0);
    EXPECT_EQ(pool_.idle_count(), 0u);
    RedisHandle fresh = borrow();
    EXPECT_TRUE(fresh.ok());
    EXPECT_EQ(dials_, 2);
}

TEST_F(PoolTest, FiguresCountWhatHappenedToConnections) {
    std::vector<RedisHandle> held = borrowMany(50);
    // Refused before any dial, so it adds to `exhausted` but not to `dials`.
    EXPECT_FALSE(borrow().ok());  // exhausted
    held[0].connection()->MarkBroken(base::Error{"EOF"});
    held[0].Return();  // broken
    held[1].Return();
    held[2].Return();
    now_ += 181s;
    dial_error_ = "dial tcp 127.0.0.1:1: connect: connection refused";
    EXPECT_FALSE(borrow().ok());  // both idle ones pruned as stale, then a failed dial

    const RedisPool::Figures figures = pool_.figures();
    // 50 opened, less 1 broken and 2 stale, leaves 47; the failed dial kept no slot.
    EXPECT_EQ(figures.open, 47);
    EXPECT_EQ(figures.idle, 0u);
    EXPECT_EQ(figures.dials, 51u);
    EXPECT_EQ(figures.dial_failures, 1u);
    EXPECT_EQ(figures.exhausted, 1u);
    EXPECT_EQ(figures.broken, 1u);
    EXPECT_EQ(figures.stale_pruned, 2u);
}

TEST_F(PoolTest, AReturnedHandleFailsWithConnectionClosed) {
    RedisHandle handle = borrow();
    handle.Return();
    handle.Return();  // a second return changes nothing
    EXPECT_EQ(pool_.open_count(), 1);
    // Were the connection listed twice, two borrowers could be given the same one.
    EXPECT_EQ(pool_.idle_count(), 1u);
    const std::string_view args[] = {"k"};
    const auto reply = RunAwaitable(ctx_, handle.Execute("GET", args));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text, "connection closed");

    RedisHandle moved_from = borrow();
    RedisHandle owner = std::move(moved_from);
    // Using the handle after the move is deliberate: it must answer like a returned one, while
    // `owner` keeps the connection.
    const auto left_behind = RunAwaitable(ctx_, moved_from.Execute("GET", args));
    ASSERT_FALSE(left_behind.ok());
    EXPECT_EQ(left_behind.error().text, "connection closed");
    EXPECT_TRUE(owner.ok());
    EXPECT_NE(owner.connection(), nullptr);
}

TEST_F(PoolTest, AHandleIsReturnedWhenItGoesOutOfScope) {
    {
        RedisHandle handle = borrow();
        EXPECT_EQ(pool_.idle_count(), 0u);
    }
    EXPECT_EQ(pool_.idle_count(), 1u);
    {
        RedisHandle first = borrow();
        // `first` took the only idle connection, so this one is newly dialled.
        RedisHandle second = borrow();
        first = std::move(second);  // the connection `first` held goes back
        EXPECT_EQ(pool_.idle_count(), 1u);
    }
    // `first` returned the connection it took over from `second`, and the emptied `second`
    // returned nothing, so two are idle and not three.
    EXPECT_EQ(pool_.idle_count(), 2u);
    EXPECT_EQ(pool_.open_count(), 2);
}

class SmallIdleListTest : public PoolTest {
protected:
    // The 2 is the idle limit that the test below goes past.
    SmallIdleListTest() : PoolTest(models::RedisPoolLimits{10, 2, 180s}) {}
};

TEST_F(SmallIdleListTest, AReturnPastTheIdleLimitClosesTheLeastRecentlyReturned) {
    std::vector<RedisHandle> held = borrowMany(3);
    RedisConnection* const second = held[1].connection();
    RedisConnection* const third = held[2].connection();
    // The third return would make three idle, so the one returned first is closed and the open
    // count drops to 2 with it.
    for (RedisHandle& handle : held) handle.Return();
    EXPECT_EQ(pool_.idle_count(), 2u);
    EXPECT_EQ(pool_.open_count(), 2);
    RedisHandle a = borrow();
    RedisHandle b = borrow();
    EXPECT_EQ(a.connection(), third);
    EXPECT_EQ(b.connection(), second);
}

}  // namespace
