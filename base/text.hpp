// Small text helpers every folder may use: ASCII case and white space, HTTP
// tokens, hex digits, decimal numbers, UTF-8, double-quoted and HTML-escaped
// forms, errno texts, date pieces, "host:port" splitting and the start-up
// stop that writes its reason first. Pure functions over caller buffers, safe
// from any thread; only ExitWithText touches process state.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"

namespace base {

// ---- ASCII case --------------------------------------------------------------

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy with ASCII letters in lower case; other bytes unchanged.
std::string LowerAscii(std::string_view text);

// The bytes of two texts of `size` bytes each equal, ASCII letters compared
// without regard to case.
bool EqualsIgnoreCaseSameSize(const char* a, const char* b, std::size_t size);

// ASCII letters compared without regard to case: header names, tokens, media
// types, settings keys. Inline so that the usual mismatch, a different length,
// costs no call.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && EqualsIgnoreCaseSameSize(a.data(), b.data(), a.size());
}

// ---- white space and tokens --------------------------------------------------

// Without leading and trailing spaces and tabs (HTTP's optional white space).
// Inline: header values are trimmed on every request.
inline std::string_view TrimSpaceTab(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Without leading and trailing ASCII white space: " \t\n\v\f\r".
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
std::string_view TrimSpace(std::string_view text);

// The HTTP token characters as a table: servers check every byte of every
// header name against it.
inline constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// One or more HTTP token characters: letters, digits and !#$%&'*+-.^_`|~.
inline bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

// ---- digits ------------------------------------------------------------------

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every byte a decimal digit; true for the empty text.
inline bool AllDigits(std::string_view text) {
    for (const char c : text) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// 0 to 15 for a hex digit of either case; -1 for any other byte.
int HexValue(char c);

// The integer in decimal, without allocating beyond `out` itself.
template <std::integral T>
    requires(!std::is_same_v<T, bool>)
void AppendDecimal(std::string& out, T value) {
    char digits[24];  // holds any 64-bit value and its sign
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// The last two decimal digits of a non-negative value (dates and clocks, with
// a leading zero). PutTwoDigits returns the position after them.
char* PutTwoDigits(char* at, int value);
void AppendTwoDigits(std::string& out, int value);

// A time of day as "hh:mm:ss".
void AppendClock(std::string& out, int hour, int minute, int second);

// ---- UTF-8 -------------------------------------------------------------------

// One code point read from UTF-8. Overlong forms, surrogates, values past
// U+10FFFF and sequences cut off by the end of the text are invalid; an
// invalid one always covers exactly one byte, so a reader resumes at the next.
struct Utf8Rune {
    char32_t value = 0xFFFD;  // U+FFFD when invalid
    std::size_t size = 1;     // bytes covered, 1 to 4
    bool valid = false;
};

// The rune that starts at text[at]; `at` must lie inside the text.
Utf8Rune DecodeUtf8(std::string_view text, std::size_t at);

// UTF-8 bytes of one code point; surrogates and values past U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

// ---- quoting -----------------------------------------------------------------

// Which non-ASCII code points a quoted text shows as escapes rather than as
// themselves, beyond the C1 controls (U+0080 to U+009F), which it always escapes.
enum class EscapedRunes {
    // Also every space that is not U+0020 and the format characters: U+00A0,
    // U+00AD, U+2000 to U+200F, U+2028 to U+202F, U+205F to U+2064, U+3000,
    // U+FEFF and U+FFF9 to U+FFFB. A log line shows exactly what was there.
    kSpacesAndFormats,
    // Only what would be invisible or break the line: U+00AD, U+200B to
    // U+200F, U+2028 to U+202E, U+2060 to U+2064, U+FEFF, and the
    // noncharacters U+FFFE and U+FFFF.
    kFormatsAndNoncharacters,
};

// `text` between `quote` characters on one line: the quote and backslash get a
// backslash, control characters read \a \b \f \n \r \t \v or \xHH, escaped
// runes \uHHHH or \UHHHHHHHH, and each byte that is not UTF-8 \xHH (hex in
// lower case). Everything else is copied as it is.
void AppendQuoted(std::string& out, std::string_view text, EscapedRunes escaped = EscapedRunes::kSpacesAndFormats,
                  char quote = '"');
std::string Quoted(std::string_view text, EscapedRunes escaped = EscapedRunes::kSpacesAndFormats);

// ---- HTML --------------------------------------------------------------------

// & < > " ' as &amp; &lt; &gt; &#34; &#39;; every other byte as it is.
void AppendHtmlEscaped(std::string& out, std::string_view text);

// ---- system texts ------------------------------------------------------------

enum class FirstLetter { kLower, kAsIs };

// The system's text for an errno value. Lower-cased, its first letter reads as
// the continuation of "open <path>: "; as is, it is what strerror gives
// ("No such file or directory").
std::string ErrnoText(int errno_value, FirstLetter first = FirstLetter::kLower);

// An upper-case ASCII first letter becomes lower case.
void LowerFirstLetter(std::string& text);

// ---- dates -------------------------------------------------------------------

inline constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- paths -------------------------------------------------------------------

// The shortest path lexically equivalent to `path`, written into `out`
// (whose capacity is reused): repeated slashes and "." elements go, and
// ".." removes the element before it. A rooted result never goes above "/";
// a relative one keeps the ".." it cannot resolve, and is "." when nothing
// is left. A path that begins with "/" is rooted; `rooted` makes any path
// so. No trailing "/" is kept, except in "/" itself.
void CleanPath(std::string_view path, bool rooted, std::string& out);

// ---- addresses ---------------------------------------------------------------

// Views into the address that was split.
struct HostPort {
    std::string_view host;
    std::string_view port;
};

// Splits "host:port" at the last colon; an IPv6 host goes in brackets
// ("[::1]:6379"). Host and port may be empty and the port is not checked.
// Errors name the cause only, e.g. "address localhost: missing port in
// address", and "missing address" for the empty text.
Result<HostPort> SplitHostPort(std::string_view address);

// Whether a Redis address names a Unix socket rather than "host:port": an
// absolute path does, and nothing else. A host:port never starts with '/'.
inline bool IsUnixSocketPath(std::string_view address) { return address.starts_with('/'); }

// The longest path a Unix socket address can hold: sockaddr_un's 108 bytes
// less the terminating NUL.
inline constexpr std::size_t kMaxUnixSocketPath = 107;

// ---- start-up ----------------------------------------------------------------

// Writes `text` and a line feed to standard error and ends the process with
// status 1 (std::exit: buffered standard output is flushed on the way out).
// For start-up failures only, before anything serves.
[[noreturn]] void ExitWithText(std::string_view text);

}  // namespace base
