// Text forming for the logger and its sinks: the printf-like message format,
// default text forms of arguments, double-quoted escapes, the local-time
// pieces of log lines and file names, and JSON string escaping. Plain
// functions that append to a caller's buffer; no shared state apart from a
// per-thread cache of the last formatted second.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging {

// len("2006/01/02 15:04:05.000 ")
inline constexpr std::size_t kTimeHeaderSize = 24;

// Appends "YYYY/MM/DD HH:MM:SS.mmm " of `when` in local time.
void AppendTimeHeader(std::string& out, TimePoint when);

// The message text: with no arguments the message as it is; when it holds "%"
// but not "%%", the message used as a format; otherwise the message followed
// by one " %v" per argument, used as a format.
void AppendMessage(std::string& out, std::string_view message, const Arg* args, std::size_t count);

// printf-like formatting: verbs v s d f F e E g G q x X o b c t and "%%", with
// flags "+- #0", width and precision (also "*"). Failures show in the text
// ("%!d(MISSING)", "%!d(string=x)", "%!(EXTRA int=1)", "%!(NOVERB)") and never
// stop the formatting.
void AppendFormat(std::string& out, std::string_view format, const Arg* args, std::size_t count);

// The argument in its default form: integers in decimal, floats in the
// shortest form that reads back exactly, texts as they are.
void AppendDefault(std::string& out, const Arg& arg);

// UTF-8 bytes of one code point; surrogates and values past U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

// `text` in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quoted(std::string_view text);

// JSON string body; with `strict`, bytes that are not UTF-8 become U+FFFD so
// the output is always valid JSON, otherwise they pass through unchanged.
void AppendJsonEscaped(std::string& out, std::string_view text, bool strict);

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

// "YYYY-MM-DD" of `when` in local time.
void AppendDate(std::string& out, TimePoint when);

// 100 nanoseconds after local midnight at the start of the calendar date that
// falls 24 hours after `open_time`.
TimePoint NextMidnight(TimePoint open_time);

// Text of an errno value.
std::string ErrnoText(int error_number);

// Writes `text` to standard error in one call (retrying partial writes); the
// logger's own complaints go there and must never fail the caller.
void WriteToStderr(std::string_view text);

}  // namespace logging
