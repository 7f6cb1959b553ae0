/*
 * Turns one request record into a finished log line appended to the caller's buffer, leaving
 * whatever is already in it. AppendAccessRecord breaks the start time into local calendar fields
 * once, then the format name picks one of three layouts. The combined layout has its own function,
 * whose client, request and quoted fields pass through the \xHH escaper. The JSON layout is built
 * by small lambdas that supply the commas and quotes, so the order of their calls is the order of
 * the keys.
 */
#include "logging/access_record.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>

#include "base/text.hpp"
#include "logging/format.hpp"
#include "logging/local_time.hpp"

namespace logging {
namespace {

// The bytes the combined layout writes as \xHH: control bytes, the double
// quote, the backslash, DEL and every byte above it.
constexpr bool escapedInCombined(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7F; }

// Writes an escaped byte as its two hex digits, high half first: a line feed (0x0A) becomes \x0A
// and a double quote (0x22) becomes \x22. The backslash is escaped too, so a literal "\x0A" in the
// input stays distinct from an escaped line feed.
void appendCombinedEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 is negative; the cast keeps the range test
        // right and the index into kHex within 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        if (!escapedInCombined(byte)) {
            out += c;
            continue;
        }
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
}

void appendCombinedQuoted(std::string& out, std::string_view text) {
    out += '"';
    if (text.empty()) {
        out += '-';
    } else {
        appendCombinedEscaped(out, text);
    }
    out += '"';
}

void appendCombined(std::string& out, const AccessRecord& record, const LocalTime& local) {
    appendCombinedEscaped(out, record.remote_addr);
    out += " - - [";
    base::AppendTwoDigits(out, local.day);
    out += '/';
    // Shifts months 1 to 12 onto a table that starts at 0: January gives 12 % 12 = 0, December 23
    // % 12 = 11.
    out += base::kMonthNames[static_cast<std::size_t>((local.month + 11) % 12)];
    out += '/';
    base::AppendDecimal(out, local.year);
    out += ':';
    base::AppendClock(out, local.hour, local.minute, local.second);
    out += ' ';
    // The sign is written apart from the size because integer division would lose it for offsets
    // under an hour: -1800 seconds is 0 hours and 30 minutes, and must read -0030. An offset of
    // -12600 seconds gives 210 minutes, so -0330.
    const long offset_minutes = (local.utc_offset < 0 ? -local.utc_offset : local.utc_offset) / 60;
    out += local.utc_offset < 0 ? '-' : '+';
    base::AppendTwoDigits(out, static_cast<int>(offset_minutes / 60));
    base::AppendTwoDigits(out, static_cast<int>(offset_minutes % 60));
    out += "] \"";
    appendCombinedEscaped(out, record.method);
    out += ' ';
    appendCombinedEscaped(out, record.uri);
    out += ' ';
    appendCombinedEscaped(out, record.protocol);
    out += "\" ";
    base::AppendDecimal(out, record.status);
    out += ' ';
    base::AppendDecimal(out, record.body_bytes);
    out += ' ';
    appendCombinedQuoted(out, record.referer);
    out += ' ';
    appendCombinedQuoted(out, record.user_agent);
    out += " request_id=";
    if (record.request_id.empty()) {
        out += '-';
    } else {
        appendCombinedEscaped(out, record.request_id);
    }
    out += " redis_time=";
    // Only a negative wait means that there was none; a wait of 0 is written as 0.000.
    if (record.redis_wait_ns < 0) {
        out += '-';
    } else {
        // Milliseconds, cut rather than rounded, as the proxy writes its own
        // upstream times.
        const std::int64_t milliseconds = record.redis_wait_ns / 1'000'000;
        base::AppendDecimal(out, milliseconds / 1000);
        out += '.';
        // The three decimals keep their leading zeros: 1,234,567,890 ns is 1234 ms and reads
        // 1.234, while 5 ms has a rest of 5 and reads 0.005.
        const auto rest = static_cast<int>(milliseconds % 1000);
        out += static_cast<char>('0' + rest / 100);
        base::AppendTwoDigits(out, rest % 100);
    }
    out += '\n';
}

}  // namespace

void AppendAccessRecord(std::string& out, const AccessRecord& record, std::string_view format) {
    const TimePoint start{std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(record.request_time_ns))};
    const LocalTime local = ToLocal(start);
    if (format == "APACHE_FORMAT") {
        out += record.remote_addr;
        out += " - - [";
        base::AppendTwoDigits(out, local.day);
        out += '/';
        out += base::kMonthNames[static_cast<std::size_t>((local.month + 11) % 12)];
        out += '/';
        base::AppendDecimal(out, local.year);
        out += ' ';
        // On the 12-hour clock both hour 0 and hour 12 read 12, and hour 13 reads 01.
        base::AppendTwoDigits(out, local.hour % 12 == 0 ? 12 : local.hour % 12);
        out += ':';
        base::AppendTwoDigits(out, local.minute);
        out += ':';
        base::AppendTwoDigits(out, local.second);
        out += "] \"";
        out += record.method;
        out += ' ';
        out += record.uri;
        out += ' ';
        out += record.protocol;
        out += ' ';
        base::AppendDecimal(out, record.status);
        out += ' ';
        base::AppendDecimal(out, record.body_bytes);
        out += "\" ";
        // Whole seconds and the rest apart, so large values keep their nanoseconds.
        const double seconds = static_cast<double>(record.elapsed_ns / 1'000'000'000) +
                               static_cast<double>(record.elapsed_ns % 1'000'000'000) / 1e9;
        // The result code needs no check: the largest 64-bit nanosecond count is about 9.2 billion
        // seconds, so ten digits, a sign, the point and six decimals fit easily in 64 bytes.
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 6);
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
        out += ' ';
        out += record.referer;
        out += ' ';
        out += record.user_agent;
        out += '\n';
        return;
    }
    if (format == "COMBINED_FORMAT") {
        appendCombined(out, record, local);
        return;
    }
    // Only the value is escaped, so a key must be a plain literal. The first call opens the
    // object; each later one brings its own leading comma.
    const auto field = [&out](std::string_view key, std::string_view value, bool first) {
        out += first ? "{\"" : ",\"";
        out += key;
        out += "\":\"";
        AppendJsonEscaped(out, value, true);
        out += '"';
    };
    const auto number = [&out](std::string_view key, std::int64_t value) {
        out += ",\"";
        out += key;
        out += "\":";
        base::AppendDecimal(out, value);
    };
    field("remote_addr", record.remote_addr, true);
    // RFC 3339 with the fraction's trailing zeros dropped, "Z" for UTC.
    out += ",\"request_time\":\"";
    base::AppendDecimal(out, local.year);
    out += '-';
    base::AppendTwoDigits(out, local.month);
    out += '-';
    base::AppendTwoDigits(out, local.day);
    out += 'T';
    base::AppendClock(out, local.hour, local.minute, local.second);
    if (local.nanosecond != 0) {
        char digits[10];
        // Digits are filled from the right, so leading zeros survive: 12,500,000 ns becomes
        // 012500000, and cutting the trailing zeros leaves .0125. The test for zero above ensures
        // that at least one digit remains.
        long rest = local.nanosecond;
        for (int k = 8; k >= 0; --k) {
            digits[k] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        std::size_t used = 9;
        while (used > 0 && digits[used - 1] == '0') --used;
        out += '.';
        out.append(digits, used);
    }
    if (local.utc_offset == 0) {
        out += 'Z';
    } else {
        // Same split as in the combined layout but with a colon: 19800 seconds is 330 minutes,
        // hence +05:30.
        const long minutes = (local.utc_offset < 0 ? -local.utc_offset : local.utc_offset) / 60;
        out += local.utc_offset < 0 ? '-' : '+';
        base::AppendTwoDigits(out, static_cast<int>(minutes / 60));
        out += ':';
        base::AppendTwoDigits(out, static_cast<int>(minutes % 60));
    }
    out += '"';
    field("request_method", record.method, false);
    out += ",\"request\":\"";
    AppendJsonEscaped(out, record.method, true);
    out += ' ';
    AppendJsonEscaped(out, record.uri, true);
    out += ' ';
    AppendJsonEscaped(out, record.protocol, true);
    out += '"';
    field("server_protocol", record.protocol, false);
    field("host", record.host, false);
    number("status", record.status);
    number("body_bytes_sent", record.body_bytes);
    number("elapsed_time", record.elapsed_ns);
    field("http_referrer", record.referer, false);
    field("http_user_agent", record.user_agent, false);
    field("remote_user", record.remote_user, false);
    out += "}\n";
}

}  // namespace logging
