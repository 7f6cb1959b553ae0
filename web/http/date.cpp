/*
 * Converts between Unix seconds and the date texts of HTTP headers, doing its own calendar
 * arithmetic in UTC. Writing goes from seconds to a day count, then to civil fields, then to text,
 * and the text for the current second is cached per thread. Reading tries three date layouts in
 * turn with a small scanner, then range-checks the fields and turns them back into seconds. Both
 * directions rest on the same pair of inverse day-count functions, so a change to one must be
 * matched in the other.
 */
#include "web/http/date.hpp"

#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <ctime>

#include "base/text.hpp"

namespace web {
namespace {

// ---- calendar arithmetic (proleptic Gregorian, days since 1970-01-01) ---------

constexpr std::int64_t kSecondsPerDay = 86400;
// The short day and month names are the toolkit's; RFC 850 dates spell the day out.
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};

// Rounds toward negative infinity, where plain division rounds toward zero: second -1 belongs to
// day -1, not day 0. `b` must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Years are counted from March, so a leap day falls at the end of its year and shifts no later
// month. 1970-01-01 becomes year 1969, month index 10, day_of_year 306, day_of_era 135080; with
// era 4 that is 584388 + 135080 - 719468 = 0. The fields are not checked here.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

struct Civil {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

Civil civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = floorDiv(days, 146097);
    const std::int64_t day_of_era = days - era * 146097;
    // Taking out the leap days before dividing by 365 keeps the result within 0..399. The era's
    // last day, 146096, gives (146096 - 100 + 4 - 1) / 365 = 399; undivided by the corrections it
    // would give 400.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month index from March: 0 is March, 10 is January. Day 306 gives 1532 / 153 = 10, so January
    // 1, and the return below adds the year back for January and February.
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1..12, since it indexes the table; toUnixSeconds tests that first.
int daysInMonth(std::int64_t year, int month) {
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// A cursor over a date text; each step consumes exactly what it expects.
class DateScanner {
public:
    explicit DateScanner(std::string_view text) : text_(text) {}
    // A mismatch consumes nothing, which lets Name and the asctime day try one alternative after
    // another.
    bool Literal(std::string_view expected) {
        if (!text_.starts_with(expected)) return false;
        text_.remove_prefix(expected.size());
        return true;
    }
    // Exactly `count` digits.
    bool Digits(std::size_t count, int& value) {
        // The length test comes first so that the loop cannot index past the end. On failure the
        // text stays unconsumed, but `value` may already be overwritten.
        if (text_.size() < count) return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!base::IsDigit(text_[i])) return false;
            value = value * 10 + (text_[i] - '0');
        }
        text_.remove_prefix(count);
        return true;
    }
    // One of `names`, compared exactly (dates are case-sensitive).
    template <std::size_t N>
    bool Name(const std::array<std::string_view, N>& names, int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (Literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    // Checks the shape only; "99:99:99" passes here and is refused by toUnixSeconds.
    bool Time(int& hour, int& minute, int& second) {
        return Digits(2, hour) && Literal(":") && Digits(2, minute) && Literal(":") && Digits(2, second);
    }
    bool AtEnd() const { return text_.empty(); }

private:
    std::string_view text_;
};

// The year the way "%04lld" writes it: at least four characters, zeros
// between any sign and the digits. Only years 0 to 9999 look like dates, but
// a file's time stamp can lie outside them, and every value gets a text.
void appendYear(std::string& out, std::int64_t year) {
    const bool negative = year < 0;
    // Negating as unsigned gives the right magnitude even for INT64_MIN, whose positive value does
    // not fit the signed type.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude).ptr;
    const auto count = static_cast<std::size_t>(end - digits.data());
    // The sign takes one of the four characters: -5 becomes "-005", and 5 becomes "0005".
    const std::size_t width = negative ? 3 : 4;
    if (negative) out += '-';
    if (count < width) out.append(width - count, '0');
    out.append(digits.data(), count);
}

std::optional<std::int64_t> toUnixSeconds(std::int64_t year, int month, int day, int hour, int minute, int second) {
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    // 60 is a leap second; it reads as the first second of the next minute.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // Second 60 needs no special case, as the sum carries over: 23:59:60 equals 00:00:00 of the
    // next day.
    return daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

}  // namespace

CivilTime ToCivilTime(std::int64_t unix_seconds) {
    const std::int64_t days = floorDiv(unix_seconds, kSecondsPerDay);
    const std::int64_t second_of_day = unix_seconds - days * kSecondsPerDay;
    const Civil civil = civilFromDays(days);
    CivilTime time;
    time.year = civil.year;
    time.month = civil.month;
    time.day = civil.day;
    time.hour = static_cast<int>(second_of_day / 3600);
    time.minute = static_cast<int>(second_of_day / 60 % 60);
    time.second = static_cast<int>(second_of_day % 60);
    // The remainder is -6..6, so adding 11 keeps it positive; day 0 gives 4 (Thursday) and day -1
    // gives 3 (Wednesday), with Sunday as 0.
    time.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return time;
}

std::string FormatHttpDate(std::int64_t unix_seconds) {
    const CivilTime time = ToCivilTime(unix_seconds);
    std::string text;
    text.reserve(32);
    text.append(base::kDayNames[static_cast<std::size_t>(time.weekday)]);
    text.append(", ");
    base::AppendTwoDigits(text, time.day);
    text.push_back(' ');
    text.append(base::kMonthNames[static_cast<std::size_t>(time.month - 1)]);
    text.push_back(' ');
    appendYear(text, time.year);
    text.push_back(' ');
    base::AppendClock(text, time.hour, time.minute, time.second);
    text.append(" GMT");
    return text;
}

// The view points into this thread's cache: a later call on the same thread may rewrite it once
// the second has changed, so copy the text to keep it longer.
std::string_view CurrentHttpDate() {
    struct Cache {
        std::int64_t second = INT64_MIN;
        std::string text;
    };
    thread_local Cache cache;
    const std::int64_t now = std::time(nullptr);
    // Testing for any difference, not just a later time, also refreshes the text when the clock is
    // set back.
    if (now != cache.second) {
        cache.text = FormatHttpDate(now);
        cache.second = now;
    }
    return cache.text;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text, std::int64_t now) {
    text = base::TrimSpaceTab(text);
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        // Each layout gets a fresh scanner, because a failed attempt may have consumed part of the
        // text. Once a layout matches, its result is final, even when a field is out of range and
        // the answer is nullopt. The weekday must be a known name but is not compared with the
        // date.
        DateScanner s(text);
        if (s.Name(base::kDayNames, weekday) && s.Literal(", ") && s.Digits(2, day) && s.Literal(" ") &&
            s.Name(base::kMonthNames, month) && s.Literal(" ") && s.Digits(4, year) && s.Literal(" ") &&
            s.Time(hour, minute, second) && s.Literal(" GMT") && s.AtEnd()) {
            return toUnixSeconds(year, month + 1, day, hour, minute, second);
        }
    }
    {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        DateScanner s(text);
        if (s.Name(kLongDayNames, weekday) && s.Literal(", ") && s.Digits(2, day) && s.Literal("-") &&
            s.Name(base::kMonthNames, month) && s.Literal("-") && s.Digits(2, year) && s.Literal(" ") &&
            s.Time(hour, minute, second) && s.Literal(" GMT") && s.AtEnd()) {
            // A two-digit year that would lie more than 50 years ahead is the
            // latest past year with those digits.
            const std::int64_t this_year = ToCivilTime(now).year;
            // With 2024 as this year, 94 first becomes 2094, which is past 2074, and so 1994; 30
            // stays 2030.
            std::int64_t full_year = this_year - this_year % 100 + year;
            if (full_year > this_year + 50) full_year -= 100;
            return toUnixSeconds(full_year, month + 1, day, hour, minute, second);
        }
    }
    {  // asctime: "Sun Nov  6 08:49:37 1994"
        DateScanner s(text);
        // The day is padded with a space: after the separator, a second space means one digit
        // follows (" 6"), otherwise two are required ("16").
        if (s.Name(base::kDayNames, weekday) && s.Literal(" ") && s.Name(base::kMonthNames, month) && s.Literal(" ") &&
            (s.Literal(" ") ? s.Digits(1, day) : s.Digits(2, day)) && s.Literal(" ") &&
            s.Time(hour, minute, second) && s.Literal(" ") && s.Digits(4, year) && s.AtEnd()) {
            return toUnixSeconds(year, month + 1, day, hour, minute, second);
        }
    }
    return std::nullopt;
}

// The clock matters only for the two-digit years of RFC 850 dates; the other overload takes `now`
// so that the result can be reproduced.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    return ParseHttpDate(text, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace web
