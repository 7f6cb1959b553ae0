// The counting behind injected faults: which operation fails, how often, and
// that racing threads never share or lose one.
#include "base/fault_injection.hpp"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace {

using base::FaultSite;
using boost::system::error_code;
namespace error = boost::asio::error;

// Armed faults and operation counts belong to the process, not to a test, so they are cleared
// after each test; otherwise the next one would start from leftover counts.
class FaultInjection : public ::testing::Test {
protected:
    void TearDown() override { base::DisarmFaults(); }
};

// A fault that cannot be held must not be dropped in silence: the test that
// armed it would pass without it.
TEST_F(FaultInjection, ArmingMoreThanASiteHoldsStopsTheProcess) {
    // In this style the death statement runs in a freshly started copy of the test binary, so the
    // faults armed there never reach this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            for (std::uint64_t nth = 1; nth <= 5; ++nth) base::ArmFault(FaultSite::kHttpRead, nth, error::eof);
        },
        "ArmFault: site 0 already holds 4 armed faults");
}

TEST_F(FaultInjection, NothingArmedInjectsNothingAndCountsNothing) {
    error_code ec;
    EXPECT_FALSE(base::InjectedFault(FaultSite::kHttpRead, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(base::FaultOperations(FaultSite::kHttpRead), 0u);
}

TEST_F(FaultInjection, OnlyTheArmedOperationOfItsSiteFailsWithTheArmedError) {
    base::ArmFault(FaultSite::kRedisRead, 3, error::connection_reset);
    base::ArmFault(FaultSite::kRedisRead, 5, error::eof);
    std::vector<error_code> seen;
    // Six reads against faults at 3 and 5 put errors at indexes 2 and 4 of the expected list.
    // Meeting the third does not restart the count, or the fifth would come later.
    for (int i = 0; i < 6; ++i) {
        error_code other;
        EXPECT_FALSE(base::InjectedFault(FaultSite::kRedisWrite, other));  // counted apart
        error_code ec;
        const bool injected = base::InjectedFault(FaultSite::kRedisRead, ec);
        EXPECT_EQ(injected, static_cast<bool>(ec));
        seen.push_back(ec);
    }
    const std::vector<error_code> expected = {error_code(), error_code(), error::connection_reset,
                                              error_code(), error::eof,   error_code()};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(base::FaultOperations(FaultSite::kRedisRead), 6u);
    // Nothing is armed for writes, yet they are counted: a fault armed at one site is enough to
    // count operations at the others too.
    EXPECT_EQ(base::FaultOperations(FaultSite::kRedisWrite), 6u);
    EXPECT_EQ(base::FaultsInjected(FaultSite::kRedisRead), 2u);
    EXPECT_EQ(base::FaultsInjected(FaultSite::kRedisWrite), 0u);
}

TEST_F(FaultInjection, DisarmingForgetsFaultsAndCountsSoTheNextArmingCountsFromOne) {
    base::ArmFault(FaultSite::kHttpWrite, 2, error::broken_pipe);
    error_code ec;
    EXPECT_FALSE(base::InjectedFault(FaultSite::kHttpWrite, ec));
    base::DisarmFaults();
    // This would have been the second operation, so a fault that survived the disarming would fire
    // here.
    EXPECT_FALSE(base::InjectedFault(FaultSite::kHttpWrite, ec));
    EXPECT_EQ(base::FaultOperations(FaultSite::kHttpWrite), 0u);

    // Armed for operation 1, the fault fires on the next call only if the two earlier calls have
    // been forgotten.
    base::ArmFault(FaultSite::kHttpWrite, 1, error::broken_pipe);
    EXPECT_TRUE(base::InjectedFault(FaultSite::kHttpWrite, ec));
    EXPECT_EQ(ec, error::broken_pipe);
    EXPECT_EQ(base::FaultsInjected(FaultSite::kHttpWrite), 1u);
}

TEST_F(FaultInjection, RacingThreadsDrawDistinctNumbersAndExactlyOneMeetsTheFault) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10000;
    // Operation 20000 of 40000 lies in the middle of the run, where the threads are likely to
    // overlap.
    base::ArmFault(FaultSite::kHttpRead, kThreads * kEach / 2, error::connection_reset);
    std::atomic<int> met{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&met] {
            for (int i = 0; i < kEach; ++i) {
                error_code ec;
                if (base::InjectedFault(FaultSite::kHttpRead, ec)) ++met;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // A number drawn twice could meet the fault twice, and a skipped one might never meet it. The
    // total of 40000 below shows that no count was lost.
    EXPECT_EQ(met.load(), 1);
    EXPECT_EQ(base::FaultOperations(FaultSite::kHttpRead), std::uint64_t{kThreads * kEach});
}

}  // namespace
