// The request memory budget: shares grow within the limit, a growth that
// would pass it takes nothing, and whatever a share holds goes back with it.
#include "web/http/memory_budget.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(MemoryBudget, SharesGrowWithinTheLimitAndGiveEverythingBack) {
    const std::size_t saved = web::RequestMemoryBudget();
    web::SetRequestMemoryBudget(1000);
    {
        web::MemoryShare first;
        web::MemoryShare second;
        EXPECT_TRUE(first.Grow(600));
        EXPECT_FALSE(second.Grow(401));  // refused whole, not in part
        EXPECT_EQ(second.held(), 0u);
        EXPECT_TRUE(second.Grow(400));
        EXPECT_EQ(web::RequestMemoryInUse(), 1000u);
        EXPECT_FALSE(second.Grow(1));
        EXPECT_TRUE(first.GrowTo(600));  // already held: nothing more taken
        EXPECT_FALSE(second.Grow(static_cast<std::size_t>(-1)));  // no wrap-around

        first.Release();
        EXPECT_EQ(web::RequestMemoryInUse(), 400u);
        web::MemoryShare moved(std::move(second));
        EXPECT_EQ(moved.held(), 400u);
        EXPECT_TRUE(first.GrowTo(600));
        EXPECT_EQ(web::RequestMemoryInUse(), 1000u);
    }
    EXPECT_EQ(web::RequestMemoryInUse(), 0u);
    web::SetRequestMemoryBudget(saved);
}

// After a burst that held much of the budget has ended, the freed memory is
// returned to the system once; ordinary traffic never asks for it.
TEST(MemoryBudget, FreedMemoryIsReturnedOnceABurstHasEnded) {
    const auto trimsWithin = [](std::size_t at_least, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (web::MemoryTrims() < at_least && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return web::MemoryTrims();
    };
    const std::size_t before = web::MemoryTrims();
    for (int i = 0; i < 1000; ++i) {
        web::MemoryShare small;
        ASSERT_TRUE(small.Grow(64 * 1024));
    }
    {
        web::MemoryShare burst[4];
        for (web::MemoryShare& share : burst) ASSERT_TRUE(share.Grow(8u << 20));
    }
    EXPECT_EQ(trimsWithin(before + 1, std::chrono::seconds(10)), before + 1);
    // Small shares after it do not ask again (the trim that would follow
    // them would show within its settling time and gap).
    for (int i = 0; i < 1000; ++i) {
        web::MemoryShare small;
        ASSERT_TRUE(small.Grow(64 * 1024));
    }
    EXPECT_EQ(trimsWithin(before + 2, std::chrono::seconds(2)), before + 1);
}

}  // namespace
