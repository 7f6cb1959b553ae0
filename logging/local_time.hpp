// Local time for log lines and log file names: the broken-down local time of
// an instant, the "YYYY/MM/DD HH:MM:SS.mmm " header of every line, the date
// in rotated file names and the next local midnight. Uses the process's time
// zone; safe from any thread (the header keeps a per-thread cache of the last
// second it formatted).
#pragma once

#include <cstddef>
#include <string>

#include "logging/logger.hpp"

namespace logging {

struct LocalTime {
    int year = 0;
    int month = 0;  // 1-12
    int day = 0;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    long nanosecond = 0;
    long utc_offset = 0;  // seconds east of UTC
};
LocalTime ToLocal(TimePoint when);

// len("2006/01/02 15:04:05.000 ")
inline constexpr std::size_t kTimeHeaderSize = 24;

// Appends "YYYY/MM/DD HH:MM:SS.mmm " of `when` in local time.
void AppendTimeHeader(std::string& out, TimePoint when);

// "YYYY-MM-DD" of `when` in local time.
void AppendDate(std::string& out, TimePoint when);

// 100 nanoseconds after local midnight at the start of the calendar date that
// falls 24 hours after `open_time`.
TimePoint NextMidnight(TimePoint open_time);

}  // namespace logging
