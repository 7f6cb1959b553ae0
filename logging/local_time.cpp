/*
 * Turns clock instants into local calendar fields and into the fixed-width text used in log lines
 * and file names. Conversions go through ToLocal, which splits an instant into whole seconds and a
 * non-negative remainder before asking the C library for the local fields. The line header repeats
 * that conversion just when the second differs from the one its thread formatted last.
 */
#include "logging/local_time.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

#include "base/text.hpp"

namespace logging {
namespace {

// Writes exactly four digits, which the 19-character header text relies on: 7 gives "0007", 12024
// gives "2024", and a sign is dropped.
void appendFour(std::string& out, int value) {
    if (value < 0) value = -value;
    out += static_cast<char>('0' + (value / 1000) % 10);
    out += static_cast<char>('0' + (value / 100) % 10);
    out += static_cast<char>('0' + (value / 10) % 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

LocalTime ToLocal(TimePoint when) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    // Integer division rounds toward zero, so an instant before 1970 leaves a negative remainder.
    // For -1 ns the division gives 0 and -1, which becomes second -1 and nanosecond 999,999,999.
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    LocalTime local;
    // On failure the caller gets the default fields, all zero, and no other sign of the error.
    if (::localtime_r(&t, &tm) == nullptr) return local;
    local.year = tm.tm_year + 1900;
    local.month = tm.tm_mon + 1;
    local.day = tm.tm_mday;
    local.hour = tm.tm_hour;
    local.minute = tm.tm_min;
    local.second = tm.tm_sec;
    local.nanosecond = static_cast<long>(rest);
    local.utc_offset = tm.tm_gmtoff;
    return local;
}

void AppendTimeHeader(std::string& out, TimePoint when) {
    // Lines of one second share their date and clock: convert once per second
    // and thread, since the local-time conversion is the costly part.
    struct Cache {
        std::int64_t second = std::numeric_limits<std::int64_t>::min();
        char text[19] = {};
    };
    thread_local Cache cache;
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::int64_t second = ms / 1000;
    std::int64_t milli = ms % 1000;
    if (milli < 0) {
        milli += 1000;
        --second;
    }
    // The initial cache.second is below any possible quotient by 1000, so a thread's first call
    // formats.
    if (second != cache.second) {
        const LocalTime local = ToLocal(TimePoint(std::chrono::seconds(second)));
        std::string text;
        text.reserve(19);
        appendFour(text, local.year);
        text += '/';
        base::AppendTwoDigits(text, local.month);
        text += '/';
        base::AppendTwoDigits(text, local.day);
        text += ' ';
        base::AppendClock(text, local.hour, local.minute, local.second);
        text.copy(cache.text, sizeof cache.text);
        cache.second = second;
    }
    out.append(cache.text, sizeof cache.text);
    out += '.';
    out += static_cast<char>('0' + milli / 100);
    out += static_cast<char>('0' + (milli / 10) % 10);
    out += static_cast<char>('0' + milli % 10);
    out += ' ';
}

void AppendDate(std::string& out, TimePoint when) {
    const LocalTime local = ToLocal(when);
    appendFour(out, local.year);
    out += '-';
    base::AppendTwoDigits(out, local.month);
    out += '-';
    base::AppendTwoDigits(out, local.day);
}

TimePoint NextMidnight(TimePoint open_time) {
    // Only the date is used; the clock fields of tm stay zero, so mktime yields the start of that
    // day. Opened on 5 March at 15:00, the result is 6 March 00:00:00.0000001.
    const LocalTime next_day = ToLocal(open_time + std::chrono::hours(24));
    std::tm tm{};
    tm.tm_year = next_day.year - 1900;
    tm.tm_mon = next_day.month - 1;
    tm.tm_mday = next_day.day;
    tm.tm_isdst = -1;  // whatever daylight saving time says for that midnight
    const std::time_t midnight = ::mktime(&tm);
    return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::from_time_t(midnight) +
                                                             std::chrono::nanoseconds(100));
}

}  // namespace logging
