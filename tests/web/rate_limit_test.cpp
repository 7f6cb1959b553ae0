// The in-memory per-client limit on a clock the test moves: a burst at once,
// then one per interval; a refusal says how long to wait and costs nothing;
// clients are apart; the least recently seen is forgotten first.
#include "web/rate_limit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = web::LocalRateLimiter::Clock;

Clock::time_point g_now{};
Clock::time_point fakeNow() { return g_now; }

TEST(LocalRateLimit, ABurstThenOnePerInterval) {
    g_now = Clock::time_point{} + 1h;
    web::LocalRateLimiter limiter({60, 3}, 100, &fakeNow);  // one a second, three at once
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take("a").allowed) << i;
    const auto refused = limiter.Take("a");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retry_after, 1s);
    g_now += 400ms;
    EXPECT_EQ(limiter.Take("a").retry_after, 600ms);  // the refusal above cost nothing
    EXPECT_TRUE(limiter.Take("b").allowed);            // another client has its own
    g_now += 600ms;
    EXPECT_TRUE(limiter.Take("a").allowed);
    EXPECT_FALSE(limiter.Take("a").allowed);
    g_now += 10s;  // a rested client has its whole burst again, no more
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take("a").allowed) << i;
    EXPECT_FALSE(limiter.Take("a").allowed);
}

TEST(LocalRateLimit, ForgetsTheLeastRecentlySeenClientFirst) {
    g_now = Clock::time_point{} + 1h;
    web::LocalRateLimiter limiter({1, 1}, 2, &fakeNow);
    EXPECT_TRUE(limiter.Take("a").allowed);
    EXPECT_TRUE(limiter.Take("b").allowed);
    EXPECT_FALSE(limiter.Take("a").allowed);  // a is now the most recent
    EXPECT_TRUE(limiter.Take("c").allowed);   // b goes
    EXPECT_EQ(limiter.tracked(), 2u);
    EXPECT_FALSE(limiter.Take("a").allowed);
    EXPECT_TRUE(limiter.Take("b").allowed);   // forgotten, so new again
}

}  // namespace
