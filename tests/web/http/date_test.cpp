// HTTP dates: the IMF-fixdate writer, the UTC breakdown it rests on, and the
// reader of the three date forms.
#include "web/http/date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// 9075 whole days of 86400 seconds, with 31777 seconds left over: 8 hours, 49 minutes and 37
// seconds.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

struct CivilCase {
    std::int64_t seconds;
    // Given as year, month, day, hour, minute, second and weekday, with January as 1 and Sunday as
    // 0.
    web::CivilTime time;
};

TEST(ToCivilTime, BreaksInstantsDownInUtcOnBothSidesOf1970) {
    // Days must be rounded toward the past: -1 belongs to the day before the epoch, at 23:59:59,
    // where a division that truncates toward zero would stay on 1 January 1970. The weekday
    // follows from the epoch being a Thursday: for kModified, (4 + 9075) % 7 is 0, a Sunday.
    const CivilCase kCases[] = {
        {kModified, {1994, 11, 6, 8, 49, 37, 0}},
        {0, {1970, 1, 1, 0, 0, 0, 4}},
        {-1, {1969, 12, 31, 23, 59, 59, 3}},
        {951782400, {2000, 2, 29, 0, 0, 0, 2}},
        {-62135596800, {1, 1, 1, 0, 0, 0, 1}},
    };
    for (const CivilCase& c : kCases) {
        SCOPED_TRACE(c.seconds);
        const web::CivilTime time = web::ToCivilTime(c.seconds);
        EXPECT_EQ(time.year, c.time.year);
        EXPECT_EQ(time.month, c.time.month);
        EXPECT_EQ(time.day, c.time.day);
        EXPECT_EQ(time.hour, c.time.hour);
        EXPECT_EQ(time.minute, c.time.minute);
        EXPECT_EQ(time.second, c.time.second);
        EXPECT_EQ(time.weekday, c.time.weekday);
    }
}

TEST(HttpDate, FormatsImfFixdate) {
    const std::pair<std::int64_t, std::string_view> kCases[] = {
        {kModified, kModifiedText},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Years outside 0 to 9999: at least four characters, zeros after the sign.
        {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
        {-62135596801, "Sun, 31 Dec 0000 23:59:59 GMT"},
        {-62167219201, "Fri, 31 Dec -001 23:59:59 GMT"},
    };
    for (const auto& [seconds, text] : kCases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(web::FormatHttpDate(seconds), text);
    }
}

TEST(HttpDate, ParsesTheThreeFormsAndNothingElse) {
    // Fixed so that two-digit years resolve the same way on every run: 80 as 2080 would lie 53
    // years ahead and becomes 1980, while 30 stays 2030.
    constexpr std::int64_t kNow = 1800000000;  // January 2027
    // The day name must be spelled right but is not held against the date: 16 November 1994 was a
    // Wednesday, yet "Sun Nov 16" is accepted. Names are case-sensitive and blanks around the text
    // are ignored. The form without commas pads a one-digit day with a second space, so the same
    // text with one space is refused.
    const std::pair<std::string_view, std::optional<std::int64_t>> kCases[] = {
        {kModifiedText, kModified},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kModified},
        {"Sun Nov  6 08:49:37 1994", kModified},
        {"Sun Nov 16 08:49:37 1994", kModified + 10 * 86400},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", kModified},
        // Two-digit years: no more than 50 years ahead, else the century before.
        {"Wednesday, 01-May-30 12:00:00 GMT", 1903867200},
        {"Thursday, 01-May-80 12:00:00 GMT", 326030400},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 29 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : kCases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(web::ParseHttpDate(text, kNow), seconds);
    }
}

}  // namespace
