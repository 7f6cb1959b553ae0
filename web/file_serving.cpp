/*
 * Turns a file body held in memory into an HTTP answer. ServeContent is the driver: it evaluates
 * the conditional headers first, so a 304 or 412 leaves before any type lookup or range work, then
 * settles the Content-Type, plans the ranges and writes headers, status and body. The helpers
 * below it work on string views and plain values: a calendar converter, a date scanner, an
 * entity-tag scanner, a digit parser and a content sniffer. The one piece of state shared between
 * threads is the media-type table, which has to be filled before requests read it. RandomBoundary
 * keeps its generator per thread.
 */
#include "web/file_serving.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <utility>

namespace web {
namespace {

// ---- small text helpers ------------------------------------------------------

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isOws(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's text, so the result lives no longer than that text. Text made
// up of blanks alone comes back empty, which callers use to treat such a header as absent.
std::string_view trimOws(std::string_view text) {
    while (!text.empty() && isOws(text.front())) text.remove_prefix(1);
    while (!text.empty() && isOws(text.back())) text.remove_suffix(1);
    return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- media-type registry -----------------------------------------------------

struct RegisteredType {
    std::string extension;  // lower case, with its "."
    std::string type;
};

// Written by LoadMediaTypes during start-up only; sorted by extension. Never
// deleted: request threads may still read it while the process ends.
std::vector<RegisteredType>* g_media_types = nullptr;

// Media-type parameters are case-insensitive, and so is the parameter name.
bool namesCharset(std::string_view type) {
    // Looks at what follows each ";" in turn. For "text/html; charset=utf-8" the rest after the
    // ";" trims to "charset=utf-8", whose first 8 characters match. The size test comes first so
    // that shorter parameters are passed over.
    for (std::size_t semi = type.find(';'); semi != std::string_view::npos; semi = type.find(';', semi + 1)) {
        std::string_view parameter = trimOws(type.substr(semi + 1));
        if (parameter.size() >= 8 && EqualsIgnoreCase(parameter.substr(0, 8), "charset=")) return true;
    }
    return false;
}

// ---- calendar arithmetic (proleptic Gregorian, days since 1970-01-01) ---------

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward negative infinity, where plain "/" rounds toward zero. For -1 and 86400, "/" gives
// 0 with remainder -1, so 1 is subtracted and the result is day -1. Times and years before the
// epoch depend on this.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Counts in years that start on 1 March, which puts the leap day at the end of a year. Day 1 of
// January 1970 becomes year 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135080; 4
// * 146097 + 135080 - 719468 is 0. The caller must pass a valid month and day, as nothing is
// checked here.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t year_of_era = year - era * 400;
    // March is month 0 here. (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
    // April, 61 for May. That reproduces the 31/30 pattern without a table.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // A 400-year era has 146097 days, and 719468 is the distance from the March-based origin to
    // 1970-01-01. civilFromDays adds the same constant back, so the two must change together.
    return era * 146097 + day_of_era - 719468;
}

struct Civil {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// The inverse of daysFromCivil. Day 0 gives era 4, day_of_era 135080, year_of_era 369, day_of_year
// 306 and mp 10, which maps to January; the year is 369 + 1600 plus 1, because January and
// February belong to the following calendar year.
Civil civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = floorDiv(days, 146097);
    const std::int64_t day_of_era = days - era * 146097;
    // Takes the leap days out of the day count before dividing by 365. The term for 146096 matters
    // just on the last day of an era, which would otherwise come out as year 400 instead of 399.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1..12, because it indexes the table directly; toUnixSeconds checks that range
// before it calls.
int daysInMonth(std::int64_t year, int month) {
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// A cursor over a date text; each step consumes exactly what it expects.
class DateScanner {
public:
    explicit DateScanner(std::string_view text) : text_(text) {}
    // Consumes nothing on a mismatch, so Name can try one candidate after another, and the asctime
    // form can test for a padding space and then fall back to two digits.
    bool Literal(std::string_view expected) {
        if (!text_.starts_with(expected)) return false;
        text_.remove_prefix(expected.size());
        return true;
    }
    // Exactly `count` digits.
    bool Digits(std::size_t count, int& value) {
        if (text_.size() < count) return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!isDigit(text_[i])) return false;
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
    // Checks the shape alone: "99:99:99" passes here and is turned down by toUnixSeconds.
    bool Time(int& hour, int& minute, int& second) {
        return Digits(2, hour) && Literal(":") && Digits(2, minute) && Literal(":") && Digits(2, second);
    }
    bool AtEnd() const { return text_.empty(); }

private:
    std::string_view text_;
};

std::optional<std::int64_t> toUnixSeconds(std::int64_t year, int month, int day, int hour, int minute, int second) {
    // The month is tested before daysInMonth is called, because || stops at the first true operand
    // and the table lookup needs a month in range.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    // 60 is a leap second; it reads as the first second of the next minute.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // Second 60 needs no special case: 23:59:60 adds 86400 seconds and lands on 00:00:00 of the
    // next day.
    return daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

// ---- entity tags -----------------------------------------------------------------

struct EntityTag {
    std::string_view opaque;  // with its quotes
    bool weak = false;
};

// One entity-tag at the start of `text`, consumed; false when malformed.
bool scanEntityTag(std::string_view& text, EntityTag& tag) {
    std::string_view rest = text;
    tag.weak = rest.starts_with("W/");
    if (tag.weak) rest.remove_prefix(2);
    if (rest.empty() || rest.front() != '"') return false;
    std::size_t end = 1;
    for (; end < rest.size(); ++end) {
        // The cast keeps bytes from 0x80 up out of the negative range; with a signed char they
        // would fall below 0x21 and be rejected.
        const auto c = static_cast<unsigned char>(rest[end]);
        if (c == '"') break;
        if (c < 0x21 || c == 0x7F) return false;  // etagc: visible characters and obs-text only
    }
    if (end == rest.size()) return false;
    tag.opaque = rest.substr(0, end + 1);
    text = rest.substr(end + 1);
    return true;
}

// The whole value has to be a single tag. `etag` is a by-value view, so the scan advances a local
// copy, and anything left after the tag makes the result nullopt. An absent or malformed own tag
// then equals nothing in a list.
std::optional<EntityTag> parseOwnTag(std::string_view etag) {
    EntityTag tag;
    if (etag.empty() || !scanEntityTag(etag, tag) || !etag.empty()) return std::nullopt;
    return tag;
}

// Whether the If-Match / If-None-Match list names the representation. "*"
// matches any existing representation, and this one exists.
bool listMatches(std::string_view list, std::string_view etag, bool strong) {
    list = trimOws(list);
    if (list == "*") return true;
    const std::optional<EntityTag> own = parseOwnTag(etag);
    while (!list.empty()) {
        // Skips separators and empty list elements one character at a time, so the scan below
        // starts at a tag.
        if (list.front() == ',' || isOws(list.front())) {
            list.remove_prefix(1);
            continue;
        }
        EntityTag tag;
        if (!scanEntityTag(list, tag)) return false;  // a malformed list names nothing
        // A weak comparison looks at the quoted part alone, so W/"a" matches "a". A strong one
        // also requires that neither side is weak, so even W/"a" against W/"a" fails.
        if (own && tag.opaque == own->opaque && (!strong || (!tag.weak && !own->weak))) return true;
    }
    return false;
}

// ---- ranges ----------------------------------------------------------------------

// Decimal digits only, saturating at the maximum instead of wrapping.
bool parseCount(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly the 64-bit maximum, while 6 exceeds the limit and
        // saturates. Once saturated, the value stays at the maximum for the remaining digits,
        // which are still checked.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            value = std::numeric_limits<std::uint64_t>::max();
        } else {
            value = value * 10 + digit;
        }
    }
    return true;
}

std::string decimal(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code need not be read.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    return std::string(digits.data(), end);
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
    // The last position is inclusive: start 0 and length 500 of 1000 bytes gives "bytes
    // 0-499/1000". The length must be at least 1, which PlanRanges ensures for the pieces it
    // returns.
    return "bytes " + decimal(range.start) + "-" + decimal(range.start + range.length - 1) + "/" + decimal(size);
}

// Headers that describe a body; an answer without the body must not keep them.
void dropRepresentationHeaders(ResponseWriter& response) {
    response.DelHeader("Content-Type");
    response.DelHeader("Content-Length");
    response.DelHeader("Content-Encoding");
}

// ---- sniffing --------------------------------------------------------------------

bool isSniffWhitespace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A byte no text file holds (the C0 controls except TAB, LF, FF, CR and ESC).
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Markup that opens an HTML document, matched without regard to case and
// followed by a space or ">" (or, for a comment, anything).
constexpr std::array<std::string_view, 17> kHtmlOpenings = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",   "<P",    "<!--",
};

bool opensHtml(std::string_view text) {
    for (std::string_view opening : kHtmlOpenings) {
        // At least one byte must follow the opening, since it is read as `next`. That byte keeps
        // "<body>" from matching as "<B" and lets "<BODY" decide.
        if (text.size() <= opening.size()) continue;
        if (!EqualsIgnoreCase(text.substr(0, opening.size()), opening)) continue;
        const char next = text[opening.size()];
        if (opening == "<!--" || next == ' ' || next == '>') return true;
    }
    return false;
}

struct Signature {
    std::string_view bytes;
    std::string_view type;
};

constexpr std::array<Signature, 13> kSignatures = {{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
}};

// Valid UTF-8 without overlong forms, surrogates or code points past U+10FFFF.
// A sequence cut off by the end of a truncated sample counts as valid.
bool isUtf8(std::string_view text, bool truncated) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // Just the second byte has special bounds, because it decides the edge cases: after 0xE0 a
        // value below 0xA0 would be overlong, after 0xED one above 0x9F a surrogate, after 0xF0
        // one below 0x90 overlong, and after 0xF4 one above 0x8F past U+10FFFF. Later bytes use
        // the full 0x80..0xBF.
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // Reached by stray continuation bytes, by 0xC0 and 0xC1, which could start overlong
            // forms alone, and by 0xF5 and up, which lie past the Unicode range.
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= text.size()) return truncated;
            const auto c = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (c < min || c > max) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

// ---- media-type registry -----------------------------------------------------

void LoadMediaTypes(std::span<const MediaTypePair> pairs) {
    if (g_media_types == nullptr) g_media_types = new std::vector<RegisteredType>();
    std::vector<RegisteredType>& table = *g_media_types;
    for (const MediaTypePair& pair : pairs) {
        std::string extension(pair.extension);
        std::transform(extension.begin(), extension.end(), extension.begin(), lowerAscii);
        std::string type(pair.type);
        if (type.starts_with("text/") && !namesCharset(type)) type += "; charset=utf-8";
        // Searches with the lower-cased key and inserts at the position found, which keeps the
        // table sorted and each extension unique. TypeByExtension runs its binary search on that
        // same order.
        const auto at = std::lower_bound(table.begin(), table.end(), extension,
                                         [](const RegisteredType& entry, const std::string& key) { return entry.extension < key; });
        if (at != table.end() && at->extension == extension) {
            at->type = std::move(type);
        } else {
            table.insert(at, RegisteredType{std::move(extension), std::move(type)});
        }
    }
}

// The result points into the table rather than to a copy. Extensions longer than the 64-byte
// buffer are reported as unknown, even if one was registered.
std::string_view TypeByExtension(std::string_view extension) {
    // Lower-case into a stack buffer: lookups run per request and must not allocate.
    std::array<char, 64> lowered{};
    if (g_media_types == nullptr || extension.empty() || extension.size() > lowered.size()) return {};
    for (std::size_t i = 0; i < extension.size(); ++i) lowered[i] = lowerAscii(extension[i]);
    const std::string_view key(lowered.data(), extension.size());
    const auto at = std::lower_bound(g_media_types->begin(), g_media_types->end(), key,
                                     [](const RegisteredType& entry, std::string_view k) { return entry.extension < k; });
    if (at == g_media_types->end() || at->extension != key) return {};
    return at->type;
}

// Cutting at the last "/" first keeps a dot in a directory name out of the search: "v1.2/readme"
// gives "". A name that starts with its single dot, such as ".profile", is returned whole.
std::string_view ExtensionOf(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

// ---- sniffing --------------------------------------------------------------------

std::string_view DetectContentType(std::string_view content) {
    const bool truncated = content.size() > kSniffLength;
    const std::string_view sample = content.substr(0, kSniffLength);

    std::string_view markup = sample;
    while (!markup.empty() && isSniffWhitespace(markup.front())) markup.remove_prefix(1);
    if (opensHtml(markup)) return "text/html; charset=utf-8";
    if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

    // Signatures have to come before the binary-byte scan: PNG and ZIP headers contain control
    // bytes, and UTF-16 text is usually full of zero bytes, so the scan would call them all
    // octet-stream.
    for (const Signature& signature : kSignatures) {
        if (sample.starts_with(signature.bytes)) return signature.type;
    }
    // Bytes 4 to 7 of a RIFF file hold its length and vary, so the check skips them, which a plain
    // prefix in kSignatures could not do.
    if (sample.size() >= 14 && sample.starts_with("RIFF") && sample.substr(8, 6) == "WEBPVP") return "image/webp";

    for (char c : sample) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return isUtf8(sample, truncated) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

// ---- HTTP dates --------------------------------------------------------------

std::string FormatHttpDate(std::int64_t unix_seconds) {
    const std::int64_t days = floorDiv(unix_seconds, kSecondsPerDay);
    // Lies in 0..86399 even for times before the epoch, because `days` was rounded down.
    const std::int64_t second_of_day = unix_seconds - days * kSecondsPerDay;
    const Civil civil = civilFromDays(days);
    // Index 0 is Sunday, so day 0 must give 4: (0 + 11) % 7. Adding 11 rather than 4 also keeps
    // the sum positive when days % 7 is as low as -6. For 784111777 seconds, day 9075 gives (3 +
    // 11) % 7 = 0, "Sun".
    const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    std::array<char, 64> text{};
    // The name views can be passed as C strings because they cover whole string literals, which
    // end in a NUL.
    const int length = std::snprintf(text.data(), text.size(), "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                                     kDayNames[weekday].data(), civil.day,
                                     kMonthNames[static_cast<std::size_t>(civil.month - 1)].data(),
                                     static_cast<long long>(civil.year), static_cast<int>(second_of_day / 3600),
                                     static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
    return std::string(text.data(), static_cast<std::size_t>(std::max(length, 0)));
}

// Tries the three forms in turn, each with a fresh scanner, since a failed attempt may have
// consumed part of its text. Once a form matches in shape its result is final: an impossible day
// such as 31 Feb gives nullopt without trying the others. The weekday name must be a known one but
// is not compared with the date.
std::optional<std::int64_t> ParseHttpDate(std::string_view text, std::int64_t now) {
    text = trimOws(text);
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        DateScanner s(text);
        if (s.Name(kDayNames, weekday) && s.Literal(", ") && s.Digits(2, day) && s.Literal(" ") &&
            s.Name(kMonthNames, month) && s.Literal(" ") && s.Digits(4, year) && s.Literal(" ") &&
            s.Time(hour, minute, second) && s.Literal(" GMT") && s.AtEnd()) {
            return toUnixSeconds(year, month + 1, day, hour, minute, second);
        }
    }
    {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        DateScanner s(text);
        if (s.Name(kLongDayNames, weekday) && s.Literal(", ") && s.Digits(2, day) && s.Literal("-") &&
            s.Name(kMonthNames, month) && s.Literal("-") && s.Digits(2, year) && s.Literal(" ") &&
            s.Time(hour, minute, second) && s.Literal(" GMT") && s.AtEnd()) {
            // A two-digit year that would lie more than 50 years ahead is the
            // latest past year with those digits.
            const std::int64_t this_year = civilFromDays(floorDiv(now, kSecondsPerDay)).year;
            // Starts from the current century: with `now` in 2024, "94" becomes 2094, which is
            // past 2074, and so turns into 1994, while "30" stays 2030.
            std::int64_t full_year = this_year - this_year % 100 + year;
            if (full_year > this_year + 50) full_year -= 100;
            return toUnixSeconds(full_year, month + 1, day, hour, minute, second);
        }
    }
    {  // asctime: "Sun Nov  6 08:49:37 1994"
        DateScanner s(text);
        if (s.Name(kDayNames, weekday) && s.Literal(" ") && s.Name(kMonthNames, month) && s.Literal(" ") &&
            (s.Literal(" ") ? s.Digits(1, day) : s.Digits(2, day)) && s.Literal(" ") &&
            s.Time(hour, minute, second) && s.Literal(" ") && s.Digits(4, year) && s.AtEnd()) {
            return toUnixSeconds(year, month + 1, day, hour, minute, second);
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    return ParseHttpDate(text, static_cast<std::int64_t>(std::time(nullptr)));
}

// ---- conditional requests --------------------------------------------------

Precondition EvaluatePreconditions(const ConditionalRequest& request, std::string_view etag,
                                   std::optional<std::int64_t> modified) {
    const bool get_or_head = request.method == "GET" || request.method == "HEAD";
    if (!trimOws(request.if_match).empty()) {
        // If-Match compares strongly, so a representation with a weak tag or none can be matched
        // by "*" alone.
        if (!listMatches(request.if_match, etag, /*strong=*/true)) return Precondition::kFailed;
    } else if (!request.if_unmodified_since.empty() && modified) {
        // An unreadable date is ignored, as if the header were absent.
        const auto date = ParseHttpDate(request.if_unmodified_since);
        if (date && *modified > *date) return Precondition::kFailed;
    }
    if (!trimOws(request.if_none_match).empty()) {
        if (listMatches(request.if_none_match, etag, /*strong=*/false)) {
            return get_or_head ? Precondition::kNotModified : Precondition::kFailed;
        }
    } else if (!request.if_modified_since.empty() && get_or_head && modified) {
        const auto date = ParseHttpDate(request.if_modified_since);
        // Equality counts as unmodified, because clients usually send back the Last-Modified value
        // they were given.
        if (date && *modified <= *date) return Precondition::kNotModified;
    }
    return Precondition::kProceed;
}

bool IfRangeAllows(std::string_view if_range, std::string_view etag, std::optional<std::int64_t> modified) {
    if_range = trimOws(if_range);
    if (if_range.empty()) return true;
    // The first characters tell a tag from a date, as none of the date forms starts with a quote
    // or "W/".
    if (if_range.front() == '"' || if_range.starts_with("W/")) {
        EntityTag tag;
        std::string_view rest = if_range;
        const std::optional<EntityTag> own = parseOwnTag(etag);
        return scanEntityTag(rest, tag) && rest.empty() && own && !tag.weak && !own->weak &&
               tag.opaque == own->opaque;
    }
    const auto date = ParseHttpDate(if_range);
    // Requires equality rather than "not newer": a file replaced by an older one must not be
    // joined to the part a client already holds. An unreadable date or an unknown `modified` gives
    // false, which makes ServeContent send the whole body.
    return date && modified && *date == *modified;
}

// ---- byte ranges -------------------------------------------------------------

RangePlan PlanRanges(std::string_view range, std::uint64_t size) {
    RangePlan plan;
    range = trimOws(range);
    const std::size_t equals = range.find('=');
    // A header we cannot even split, or a unit other than bytes, is ignored.
    if (equals == std::string_view::npos || !EqualsIgnoreCase(trimOws(range.substr(0, equals)), "bytes")) {
        return plan;
    }
    std::string_view set = range.substr(equals + 1);
    bool any_range = false;
    std::uint64_t total = 0;
    while (!set.empty()) {
        const std::size_t comma = set.find(',');
        const std::string_view range_text = trimOws(set.substr(0, comma));
        // Advances past the element before it is examined, so each `continue` below moves on to
        // the next one and the loop ends.
        set = comma == std::string_view::npos ? std::string_view{} : set.substr(comma + 1);
        if (range_text.empty()) continue;  // empty list elements are allowed and mean nothing
        any_range = true;
        const std::size_t dash = range_text.find('-');
        if (dash == std::string_view::npos) return {RangeKind::kUnsatisfiable, {}};
        const std::string_view first_text = range_text.substr(0, dash);
        const std::string_view last_text = range_text.substr(dash + 1);
        ByteRange piece;
        if (first_text.empty()) {  // suffix: the last N bytes
            std::uint64_t suffix = 0;
            if (!parseCount(last_text, suffix)) return {RangeKind::kUnsatisfiable, {}};
            if (suffix == 0 || size == 0) continue;  // asks for nothing
            piece.length = std::min(suffix, size);
            piece.start = size - piece.length;
        } else {
            std::uint64_t first = 0;
            if (!parseCount(first_text, first)) return {RangeKind::kUnsatisfiable, {}};
            // An open range such as "900-" keeps this maximum and is cut to the end of the body
            // below.
            std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
            if (!last_text.empty()) {
                if (!parseCount(last_text, last) || last < first) return {RangeKind::kUnsatisfiable, {}};
            }
            // This test must come before size - 1 is computed: for an empty body each `first` is
            // caught here, so the subtraction cannot wrap.
            if (first >= size) continue;  // starts past the end: overlaps nothing
            // "900-5000" of 1000 bytes becomes last = 999 and the piece {900, 100}.
            last = std::min(last, size - 1);
            piece = {first, last - first + 1};
        }
        // Saturates, since many large overlapping pieces could otherwise wrap the sum to a small
        // number and pass the size check below.
        total = total > std::numeric_limits<std::uint64_t>::max() - piece.length
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + piece.length;
        plan.ranges.push_back(piece);
    }
    if (!any_range || plan.ranges.empty()) return {RangeKind::kUnsatisfiable, {}};
    // For 1000 bytes, "0-,0-0" asks for 1001, so the default plan, kWhole with no ranges, replaces
    // the collected one.
    if (total > size) return {};
    plan.kind = RangeKind::kPartial;
    return plan;
}

std::string RandomBoundary() {
    // Each thread seeds its own generator on first use, so calls need no lock and do not reopen
    // the random device.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string boundary;
    boundary.reserve(32);
    // Two 64-bit draws, 16 hex digits each taken from the low end up, give 32 characters.
    for (int half = 0; half < 2; ++half) {
        std::uint64_t bits = generator();
        for (int i = 0; i < 16; ++i, bits >>= 4) boundary.push_back(kHex[bits & 0xF]);
    }
    return boundary;
}

// ---- serving -----------------------------------------------------------------

void ServeContent(Context& ctx, std::string_view name, std::optional<std::int64_t> modified,
                  std::shared_ptr<const std::string> content) {
    ResponseWriter& response = ctx.response;
    const Request& request = ctx.request;
    const bool head = request.method == "HEAD";
    const std::string etag(response.Header("ETag"));

    // Set before the conditions are evaluated, so 304, 412 and 416 answers carry it too.
    if (modified) response.SetHeader("Last-Modified", FormatHttpDate(*modified));

    const ConditionalRequest conditions{request.method, request.Header("If-Match"), request.Header("If-Unmodified-Since"),
                                        request.Header("If-None-Match"), request.Header("If-Modified-Since")};
    switch (EvaluatePreconditions(conditions, etag, modified)) {
        case Precondition::kProceed:
            break;
        case Precondition::kNotModified:
            dropRepresentationHeaders(response);
            response.WriteStatus(304);
            return;
        case Precondition::kFailed:
            dropRepresentationHeaders(response);
            response.WriteStatus(412);
            return;
    }

    const std::string_view whole = *content;
    const std::uint64_t size = whole.size();
    // Held as a copy because the multipart branch writes this type into each part and later
    // replaces the response's Content-Type header.
    std::string type(response.Header("Content-Type"));
    if (type.empty()) {
        type = TypeByExtension(ExtensionOf(name));
        if (type.empty()) type = DetectContentType(whole);
        response.SetHeader("Content-Type", type);
    }
    response.SetHeader("Accept-Ranges", "bytes");
    const bool encoded = !response.Header("Content-Encoding").empty();

    // Ranges apply to GET only; any other method gets the whole answer.
    RangePlan plan;
    const std::string_view range = request.Header("Range");
    // When If-Range does not hold, the plan stays kWhole, and the client gets the complete current
    // body with 200 instead of a piece that would not fit its old copy.
    if (request.method == "GET" && !range.empty() && IfRangeAllows(request.Header("If-Range"), etag, modified)) {
        plan = PlanRanges(range, size);
    }

    switch (plan.kind) {
        case RangeKind::kUnsatisfiable:
            dropRepresentationHeaders(response);
            response.SetHeader("Content-Range", "bytes */" + decimal(size));
            response.WriteStatus(416);
            return;
        case RangeKind::kWhole:
            // Set for HEAD as well, so the client learns the length a GET would have, although no
            // body follows.
            if (!encoded) response.SetHeader("Content-Length", decimal(size));
            response.WriteStatus(200);
            // Hands over shared ownership instead of copying. `whole` keeps its own length, so
            // whole.size() is unaffected by the move, but its bytes should not be read through it
            // afterwards.
            if (!head) response.SetSharedBody(std::move(content), 0, whole.size());
            return;
        case RangeKind::kPartial:
            break;
    }

    if (plan.ranges.size() == 1) {
        const ByteRange& piece = plan.ranges.front();
        response.SetHeader("Content-Range", contentRange(piece, size));
        if (!encoded) response.SetHeader("Content-Length", decimal(piece.length));
        response.WriteStatus(206);
        response.SetSharedBody(std::move(content), static_cast<std::size_t>(piece.start),
                               static_cast<std::size_t>(piece.length));
        return;
    }

    // Several ranges: a multipart/byteranges body. It is assembled per answer;
    // the shared content itself is never modified.
    const std::string boundary = RandomBoundary();
    // At least two pieces remain here. Their bytes add up to no more than the body size, thanks to
    // the check in PlanRanges, so the copy is bounded by one body plus the part headers. `content`
    // is not moved on this path, which keeps `whole` valid while slices are appended.
    std::string& body = response.body();
    body.clear();
    for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
        const ByteRange& piece = plan.ranges[i];
        // The line break before a boundary belongs to the delimiter and not to the preceding
        // part's data, so the first part goes without it.
        if (i > 0) body += "\r\n";
        body += "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + contentRange(piece, size) +
                "\r\n\r\n";
        body.append(whole.substr(static_cast<std::size_t>(piece.start), static_cast<std::size_t>(piece.length)));
    }
    body += "\r\n--" + boundary + "--\r\n";
    response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    // Taken after the closing boundary is appended, so that it counts the part headers and
    // delimiters as well as the slices.
    if (!encoded) response.SetHeader("Content-Length", decimal(body.size()));
    response.WriteStatus(206);
}

}  // namespace web
