/*
 * Checks the logger's two local-time calculations: the time header put before a line, and the
 * moment just after the next midnight. Both run through tables of inputs and expected results.
 * They rest on the fixed zone that test_util.hpp sets during start-up, so the results don't depend
 * on the machine's own zone.
 */
#include "logging/local_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/logging/test_util.hpp"

namespace {

TEST(AppendTimeHeader, WritesLocalTimeWithMilliseconds) {
    const std::vector<std::pair<logging::TimePoint, std::string>> cases = {
        {logtest::Local(2024, 3, 5, 10, 9, 8, 123), "2024/03/05 10:09:08.123 "},
        {logtest::Local(2024, 3, 5, 10, 9, 8, 7), "2024/03/05 10:09:08.007 "},
        {logtest::Local(2024, 3, 5, 10, 9, 9, 0), "2024/03/05 10:09:09.000 "},
        {logtest::Local(1999, 12, 31, 23, 59, 59, 999), "1999/12/31 23:59:59.999 "},
        // 22:00 UTC is already the next day two hours east.
        {std::chrono::system_clock::from_time_t(1709676000), "2024/03/06 00:00:00.000 "},
    };
    for (const auto& [when, want] : cases) {
        SCOPED_TRACE(want);
        std::string out;
        logging::AppendTimeHeader(out, when);
        EXPECT_EQ(out, want);
        // Milliseconds are padded to three digits (7 gives .007) and a space ends the header: 10 +
        // 1 + 12 + 1 = 24 characters.
        EXPECT_EQ(out.size(), logging::kTimeHeaderSize);
    }
}

TEST(NextMidnight, IsJustAfterTheStartOfTheDateADayLater) {
    using std::chrono::nanoseconds;
    // A start at exactly 00:00 on 6 March gives 7 March, not the same midnight. 29 February and 31
    // December check the roll into the next month and year.
    const std::vector<std::pair<logging::TimePoint, logging::TimePoint>> cases = {
        {logtest::Local(2024, 3, 5, 10, 0, 0), logtest::Local(2024, 3, 6, 0, 0, 0) + nanoseconds(100)},
        {logtest::Local(2024, 3, 5, 23, 59, 59, 999), logtest::Local(2024, 3, 6, 0, 0, 0) + nanoseconds(100)},
        {logtest::Local(2024, 3, 6, 0, 0, 0), logtest::Local(2024, 3, 7, 0, 0, 0) + nanoseconds(100)},
        {logtest::Local(2024, 2, 29, 12, 0, 0), logtest::Local(2024, 3, 1, 0, 0, 0) + nanoseconds(100)},
        {logtest::Local(2024, 12, 31, 1, 0, 0), logtest::Local(2025, 1, 1, 0, 0, 0) + nanoseconds(100)},
    };
    for (const auto& [open, want] : cases) {
        EXPECT_EQ(logging::NextMidnight(open), want);
    }
}

}  // namespace
