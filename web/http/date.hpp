// HTTP dates: the IMF-fixdate writer (Last-Modified, Date), the reader that
// accepts the three forms a recipient must accept, and the proleptic
// Gregorian calendar arithmetic both rest on. Everything is computed from
// Unix seconds in UTC, never through the C library's time zone state, so it
// is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// One instant broken down in UTC.
struct CivilTime {
    std::int64_t year = 1970;
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;     // 0..23
    int minute = 0;   // 0..59
    int second = 0;   // 0..59
    int weekday = 4;  // 0 is Sunday
};

// The UTC calendar date and time of `unix_seconds`, negative values (before
// 1970) included.
CivilTime ToCivilTime(std::int64_t unix_seconds);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::int64_t unix_seconds);

// The Date header value for now: FormatHttpDate of the current second,
// formatted at most once per second per thread.
std::string_view CurrentHttpDate();

// Accepts the three forms a recipient must accept (IMF-fixdate, RFC 850 and
// asctime); nullopt for anything else. `now` resolves RFC 850's two-digit year.
std::optional<std::int64_t> ParseHttpDate(std::string_view text, std::int64_t now);
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace web
