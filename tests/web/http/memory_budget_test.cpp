// The request memory budget: shares grow within the limit, a growth that
// would pass it takes nothing, and whatever a share holds goes back with it.
#include "web/http/memory_budget.hpp"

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

}  // namespace
