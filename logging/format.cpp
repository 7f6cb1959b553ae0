/*
 * Turns a message, its format and its arguments into text appended to the caller's buffer.
 * AppendMessage decides how the message is read; formatCore walks a format, gathers flags, width
 * and precision into a Directive and passes each verb with the next argument to appendVerb, which
 * picks a writer by the argument's kind. The writers append the bare value first and then pad what
 * they added, so they remember where it began. The index `next` travels by reference through these
 * calls, so callers can tell which arguments are still unused. A mistake in a format becomes text
 * in the output, since the public functions return no status.
 */
#include "logging/format.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/text.hpp"

namespace logging {
namespace {

// Widths and precisions beyond this are refused instead of padding a line
// with a million spaces.
constexpr int kMaxWidth = 1'000'000;

// A rune in single quotes, escaped as a quoted text would escape it.
void appendQuotedRune(std::string& out, char32_t r) {
    // Encoding goes through a scratch string because the quoting helper takes text, not a code
    // point.
    std::string raw;
    base::AppendUtf8(raw, r);  // a value that is no code point becomes U+FFFD
    base::AppendQuoted(out, raw, base::EscapedRunes::kSpacesAndFormats, '\'');
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so a sequence counts
// once, at its lead byte: "é" is C3 A9 and gives 1. Widths are measured this way, which keeps
// columns aligned for text outside ASCII.
std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++n;
    }
    return n;
}

// The parsed part of a directive between "%" and its verb. A width or precision of -1 means none
// was given; that must stay distinct from 0, because "%.0f" prints no decimals while "%f" falls
// back to 6.
struct Directive {
    bool minus = false;
    bool plus = false;
    bool space = false;
    bool sharp = false;
    bool zero = false;
    int width = -1;
    int precision = -1;
};

// Pads what was appended since `start` to the width.
void applyWidth(std::string& out, std::size_t start, const Directive& directive, bool zero_after_sign) {
    if (directive.width < 0) return;
    // Only the text from `start` on is measured, since the buffer may already hold earlier parts
    // of the line.
    const std::size_t have = runeCount(std::string_view(out).substr(start));
    const auto want = static_cast<std::size_t>(directive.width);
    if (have >= want) return;
    const std::size_t fill = want - have;
    if (directive.minus) {
        out.append(fill, ' ');
    } else if (directive.zero && zero_after_sign) {
        // Zeros go behind a leading sign or space, otherwise the sign would end up in the middle
        // of the number. With "%06.2f", -1.5 is first written as "-1.50", five runes, so one zero
        // is inserted at the second position and gives "-01.50".
        std::size_t at = start;
        if (at < out.size() && (out[at] == '+' || out[at] == '-' || out[at] == ' ')) ++at;
        out.insert(at, fill, '0');
    } else {
        out.insert(start, fill, ' ');
    }
}

// The names shown inside error text such as "%!d(string=x)". A float argument is named by its
// `single` flag, as both sizes share one kind.
std::string_view typeName(const Arg& arg) {
    switch (arg.kind) {
        case Arg::Kind::kText: return "string";
        case Arg::Kind::kSigned: return "int";
        case Arg::Kind::kUnsigned: return "uint";
        case Arg::Kind::kFloat: return arg.single ? "float32" : "float64";
        case Arg::Kind::kBool: return "bool";
    }
    return "?";
}

// Writes sign, prefix and digits from a magnitude that is already free of its sign, so one
// unsigned loop covers both signed and unsigned arguments, the lowest signed value included.
void appendInteger(std::string& out, bool negative, std::uint64_t magnitude, char verb, const Directive& directive) {
    int radix = 10;
    std::string_view digits_set = base::kHexLower;
    switch (verb) {
        case 'x': radix = 16; break;
        case 'X': radix = 16; digits_set = base::kHexUpper; break;
        case 'o': case 'O': radix = 8; break;
        case 'b': radix = 2; break;
        default: break;
    }
    // Digits come out lowest first and are written back in reverse. Binary is the longest case
    // with 64 digits, which fits. A magnitude of 0 leaves `n` at 0, so its digit has to come from
    // the zero filling below.
    char digits[72];
    int n = 0;
    for (std::uint64_t v = magnitude; v != 0; v /= static_cast<std::uint64_t>(radix)) {
        digits[n++] = digits_set[v % static_cast<std::uint64_t>(radix)];
    }
    std::string_view sign;
    if (negative) sign = "-";
    else if (directive.plus) sign = "+";
    else if (directive.space) sign = " ";
    std::string_view prefix;
    if (verb == 'O') prefix = "0o";
    else if (directive.sharp) {
        if (verb == 'x') prefix = "0x";
        else if (verb == 'X') prefix = "0X";
        else if (verb == 'b') prefix = "0b";
        else if (verb == 'o') prefix = "0";
    }
    // The least number of digits, reached with leading zeros. A precision sets it directly and
    // makes the zero flag irrelevant: "%8.3d" of 5 gives "005" behind five spaces. Without a
    // precision, zero padding is turned into a digit count by taking sign and prefix off the
    // width: "%05d" of -42 needs 5 - 1 = 4 digits and gives "-0042", and "%#06x" of 255 gives
    // "0x00ff".
    int min_digits = 1;
    if (directive.precision >= 0) {
        min_digits = directive.precision;  // "%.0d" of 0 prints nothing
    } else if (directive.zero && !directive.minus && directive.width > 0) {
        min_digits = directive.width - static_cast<int>(sign.size() + prefix.size());
    }
    const std::size_t start = out.size();
    out += sign;
    out += prefix;
    for (int k = n; k < min_digits; ++k) out += '0';
    for (int k = n - 1; k >= 0; --k) out += digits[k];
    // Zero padding was already written as digits, so any width still open is filled with spaces.
    Directive plain = directive;
    plain.zero = false;
    applyWidth(out, start, plain, false);
}

// Formats twice at most: the scientific form supplies the decimal exponent, which then decides
// between keeping that form and writing the plain one. 123456 has exponent 5 and prints as
// "123456", 1000000 has exponent 6 and prints as "1e+06", and 0.00001 has exponent -5 and prints
// as "1e-05".
void appendShortestFloat(std::string& out, double value, bool single, char verb) {
    char buf[64];
    std::to_chars_result r{};
    // The narrowing matters: the shortest digits that identify a float are fewer than those for
    // the same value as a double. 0.1f prints as "0.1" here but would print as
    // "0.10000000149011612" without the cast.
    if (single) r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::scientific);
    else r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    int exponent = 0;
    if (e != std::string_view::npos) {
        // from_chars accepts a leading minus but not a plus, so the plus is stepped over;
        // otherwise the exponent would stay 0 for every large number.
        std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    }
    if (exponent < -4 || exponent >= 6) {
        for (const char c : sci) out += (verb == 'G' && c == 'e') ? 'E' : c;
        return;
    }
    // Exponents from -4 to 5 are all that reach this point, so the plain form stays short and fits
    // the buffer.
    char fixed[64];
    std::to_chars_result f{};
    if (single) f = std::to_chars(fixed, fixed + sizeof fixed, static_cast<float>(value), std::chars_format::fixed);
    else f = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
    out.append(fixed, static_cast<std::size_t>(f.ptr - fixed));
}

void appendFloat(std::string& out, double value, bool single, char verb, const Directive& directive) {
    const std::size_t start = out.size();
    // NaN and the infinities leave early with the zero flag cleared, because zeros in front of a
    // word would make no sense; they are padded with spaces.
    if (std::isnan(value)) {
        out += directive.plus ? "+NaN" : (directive.space ? " NaN" : "NaN");
        Directive plain = directive;
        plain.zero = false;
        applyWidth(out, start, plain, false);
        return;
    }
    if (std::isinf(value)) {
        // Positive infinity carries a plus even without the flag. Only the space flag on its own
        // changes that, to " Inf".
        out += value < 0 ? "-Inf" : (directive.space && !directive.plus ? " Inf" : "+Inf");
        Directive plain = directive;
        plain.zero = false;
        applyWidth(out, start, plain, false);
        return;
    }
    // to_chars writes a minus itself but never a plus. Testing the sign bit instead of `value < 0`
    // keeps "+" away from negative zero, which prints as "-0".
    if (!std::signbit(value)) {
        if (directive.plus) out += '+';
        else if (directive.space) out += ' ';
    }
    char buf[400];
    std::to_chars_result r{};
    const int precision = directive.precision;
    switch (verb) {
        case 'v': case 'g': case 'G':
            if (precision < 0) {
                appendShortestFloat(out, value, single, verb);
            } else {
                // At least one significant digit is needed, so a precision of 0 counts as 1. With
                // "%.3g", 1234.5 prints as "1.23e+03".
                const int p = precision == 0 ? 1 : precision;
                r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, p);
                for (char* c = buf; c != r.ptr; ++c) out += (verb == 'G' && *c == 'e') ? 'E' : *c;
            }
            break;
        case 'e': case 'E':
            r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, precision < 0 ? 6 : precision);
            for (char* c = buf; c != r.ptr; ++c) out += (verb == 'E' && *c == 'e') ? 'E' : *c;
            break;
        // to_chars writes hex floats without "0x" and with an exponent as short as one digit. The
        // text is taken apart so that the sign comes before the prefix and the exponent has at
        // least two digits: -1.5 arrives as "-1.8p+0" and leaves as "-0x1.8p+00".
        case 'x': case 'X': {
            if (precision < 0) r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::hex);
            else r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::hex, precision);
            std::string_view hex(buf, static_cast<std::size_t>(r.ptr - buf));
            if (!hex.empty() && hex[0] == '-') {
                out += '-';
                hex.remove_prefix(1);
            }
            out += verb == 'X' ? "0X" : "0x";
            const std::size_t p = hex.find('p');
            std::string_view mantissa = hex.substr(0, p);
            for (const char c : mantissa) out += verb == 'X' ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            if (p != std::string_view::npos) {
                out += verb == 'X' ? 'P' : 'p';
                std::string_view exp = hex.substr(p + 1);
                out += exp[0];  // to_chars always writes the exponent's sign
                exp.remove_prefix(1);
                if (exp.size() < 2) out += '0';
                out += exp;
            }
            break;
        }
        default:  // 'f', 'F'
            r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision < 0 ? 6 : precision);
            out.append(buf, static_cast<std::size_t>(r.ptr - buf));
            break;
    }
    // Finite values are the one place where zeros may fill the width: "%+08.2f" of 3.14159 has
    // "+3.14" and becomes "+0003.14".
    applyWidth(out, start, directive, true);
}

// Handles texts for the verbs v, s, q, x and X, and also the words for booleans, which arrive with
// verb 's'.
void appendText(std::string& out, std::string_view text, char verb, const Directive& directive) {
    const std::size_t start = out.size();
    if (verb == 'q') {
        base::AppendQuoted(out, text);
    } else if (verb == 'x' || verb == 'X') {
        const std::string_view digits = verb == 'X' ? base::kHexUpper : base::kHexLower;
        if (directive.sharp && !text.empty()) out += verb == 'X' ? "0X" : "0x";
        // Two digits per byte, not per rune. The space flag separates the bytes, so "% x" of "hi"
        // gives "68 69", and the sharp flag puts one prefix before the whole run: "0x6869".
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (directive.space && k > 0) out += ' ';
            const auto b = static_cast<unsigned char>(text[k]);
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
    } else {
        if (directive.precision >= 0) {
            // precision counts runes
            std::size_t runes = 0;
            std::size_t end = 0;
            // Each pass takes one byte and then its continuation bytes, so the cut falls between
            // runes and never splits one. "%.2s" of "héy" stops after three bytes and prints "hé".
            while (end < text.size() && runes < static_cast<std::size_t>(directive.precision)) {
                ++end;
                while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) ++end;
                ++runes;
            }
            text = text.substr(0, end);
        }
        out += text;
    }
    // Texts are padded with spaces even when the zero flag is set: "%05s" of "ab" gives three
    // spaces and "ab".
    Directive plain = directive;
    plain.zero = false;
    applyWidth(out, start, plain, false);
}

// The value is shown in its default form, without flags or width, so this path cannot run into
// another verb error.
void appendBadVerb(std::string& out, std::string_view verb, const Arg& arg) {
    out += "%!";
    out += verb;
    out += '(';
    out += typeName(arg);
    out += '=';
    AppendDefault(out, arg);
    out += ')';
}

// One verb applied to one argument.
void appendVerb(std::string& out, std::string_view verb_text, const Directive& directive, const Arg& arg) {
    // A verb longer than one byte becomes '\0', which matches no case below and so reaches
    // appendBadVerb, where the full verb text is echoed.
    const char verb = verb_text.size() == 1 ? verb_text[0] : '\0';
    switch (arg.kind) {
        case Arg::Kind::kText:
            if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
                if (verb == 'v' && directive.sharp) appendText(out, arg.text, 'q', directive);
                else appendText(out, arg.text, verb, directive);
                return;
            }
            break;
        case Arg::Kind::kSigned:
        case Arg::Kind::kUnsigned: {
            const bool negative = arg.kind == Arg::Kind::kSigned && arg.i < 0;
            // Negation is done on the unsigned value, because negating the lowest signed 64-bit
            // number directly would overflow. For that number the result is 2^63, as wanted.
            const std::uint64_t magnitude = arg.kind == Arg::Kind::kUnsigned ? arg.u
                                            : negative ? 0 - static_cast<std::uint64_t>(arg.i)
                                                       : static_cast<std::uint64_t>(arg.i);
            switch (verb) {
                case 'v': case 'd': case 'x': case 'X': case 'o': case 'O': case 'b':
                    appendInteger(out, negative, magnitude, verb == 'v' ? 'd' : verb, directive);
                    return;
                case 'c': case 'q': case 'U': {
                    const std::size_t start = out.size();
                    // Numbers outside the Unicode range are shown as the replacement character by
                    // 'c' and 'q'.
                    const char32_t r = negative || magnitude > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(magnitude);
                    if (verb == 'c') {
                        base::AppendUtf8(out, r);
                    } else if (verb == 'q') {
                        appendQuotedRune(out, r);
                    } else {
                        out += "U+";
                        char hex[24];
                        int n = 0;
                        // Hex digits are collected lowest first and filled up to four: 65 gives
                        // "41" and prints as "U+0041", while 0x1F600 already has five and gets no
                        // zeros.
                        for (std::uint64_t v = magnitude; v != 0; v >>= 4) hex[n++] = base::kHexUpper[v & 0xF];
                        for (int k = n; k < 4; ++k) out += '0';
                        for (int k = n - 1; k >= 0; --k) out += hex[k];
                    }
                    Directive plain = directive;
                    plain.zero = false;
                    applyWidth(out, start, plain, false);
                    return;
                }
                default: break;
            }
            break;
        }
        case Arg::Kind::kFloat:
            switch (verb) {
                case 'v': case 'g': case 'G': case 'e': case 'E': case 'f': case 'F': case 'x': case 'X':
                    appendFloat(out, arg.f, arg.single, verb, directive);
                    return;
                default: break;
            }
            break;
        case Arg::Kind::kBool:
            if (verb == 'v' || verb == 't') {
                appendText(out, arg.b ? "true" : "false", 's', directive);
                return;
            }
            break;
    }
    // Reached by each `break` above, that is, whenever the verb does not suit the argument's kind.
    // The argument still counts as used.
    appendBadVerb(out, verb_text, arg);
}

// Reads a decimal number; false when it is too large to be a width.
bool parseNumber(std::string_view format, std::size_t& at, int& value) {
    // Without any digit the result is 0 and true, which is how "%.f" comes to mean a precision of
    // 0.
    value = 0;
    bool ok = true;
    while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
        // Once the value has passed the limit it no longer grows, so it cannot overflow, yet the
        // remaining digits are still consumed. Otherwise they would be taken for the verb.
        if (value > kMaxWidth) ok = false;
        else value = value * 10 + (format[at] - '0');
        ++at;
    }
    return ok && value <= kMaxWidth;
}

// An integer argument used for "*"; false when there is none or it is unusable.
bool intFromArg(const Arg* args, std::size_t count, std::size_t& next, int& value) {
    if (next >= count) return false;
    // The argument is used up even when it turns out unusable, so later verbs keep their places.
    // "%*d" with "x" and 5 prints "%!(BADWIDTH)5".
    const Arg& arg = args[next++];
    if (arg.kind == Arg::Kind::kSigned) {
        // Negative numbers are let through because a negative width has a meaning; the caller
        // refuses them for a precision.
        if (arg.i < -kMaxWidth || arg.i > kMaxWidth) return false;
        value = static_cast<int>(arg.i);
        return true;
    }
    if (arg.kind == Arg::Kind::kUnsigned) {
        if (arg.u > static_cast<std::uint64_t>(kMaxWidth)) return false;
        value = static_cast<int>(arg.u);
        return true;
    }
    return false;
}

// Formats `format`, taking arguments from `next` on; leaves `next` after the
// last one used.
void formatCore(std::string& out, std::string_view format, const Arg* args, std::size_t count, std::size_t& next) {
    std::size_t at = 0;
    while (at < format.size()) {
        const std::size_t percent = format.find('%', at);
        if (percent == std::string_view::npos) {
            out += format.substr(at);
            return;
        }
        out += format.substr(at, percent - at);
        at = percent + 1;
        Directive directive;
        for (; at < format.size(); ++at) {
            const char c = format[at];
            // Minus wins over zero in either order: it clears a zero flag seen earlier, and a
            // later '0' is ignored while minus is set.
            if (c == '-') { directive.minus = true; directive.zero = false; }
            else if (c == '+') directive.plus = true;
            else if (c == ' ') directive.space = true;
            else if (c == '#') directive.sharp = true;
            else if (c == '0') directive.zero = !directive.minus;
            else break;
        }
        bool bad_width = false;
        bool bad_precision = false;
        if (at < format.size() && format[at] == '*') {
            ++at;
            if (!intFromArg(args, count, next, directive.width)) {
                bad_width = true;
                directive.width = -1;
            } else if (directive.width < 0) {
                // A negative width from an argument means left alignment, so "%*d" with -5 and 42
                // prints "42" and three spaces.
                directive.width = -directive.width;
                directive.minus = true;
                directive.zero = false;
            }
        } else if (at < format.size() && format[at] >= '0' && format[at] <= '9') {
            // The first digit here is 1 to 9, as leading zeros were already taken as flags.
            if (!parseNumber(format, at, directive.width)) {
                bad_width = true;
                directive.width = -1;
            }
        }
        if (at < format.size() && format[at] == '.') {
            ++at;
            if (at < format.size() && format[at] == '*') {
                ++at;
                if (!intFromArg(args, count, next, directive.precision) || directive.precision < 0) {
                    bad_precision = true;
                    directive.precision = -1;
                }
            } else if (!parseNumber(format, at, directive.precision)) {
                bad_precision = true;
                directive.precision = -1;
            }
        }
        // Both complaints come out before the value, which is still printed as if the bad number
        // had not been given.
        if (bad_width) out += "%!(BADWIDTH)";
        if (bad_precision) out += "%!(BADPREC)";
        if (at >= format.size()) {
            out += "%!(NOVERB)";
            return;
        }
        const base::Utf8Rune verb = base::DecodeUtf8(format, at);
        const std::string_view verb_text = format.substr(at, verb.size);
        at += verb.size;
        // "%%" uses no argument, and its flags and width have no effect.
        if (verb_text == "%") {
            out += '%';
            continue;
        }
        if (next >= count) {
            out += "%!";
            out += verb_text;
            out += "(MISSING)";
            continue;
        }
        appendVerb(out, verb_text, directive, args[next++]);
    }
}

}  // namespace

void AppendFormat(std::string& out, std::string_view format, const Arg* args, std::size_t count) {
    std::size_t next = 0;
    formatCore(out, format, args, count, next);
    // Arguments left over are listed after the text: "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
    if (next < count) {
        out += "%!(EXTRA ";
        for (std::size_t k = next; k < count; ++k) {
            if (k > next) out += ", ";
            out += typeName(args[k]);
            out += '=';
            AppendDefault(out, args[k]);
        }
        out += ')';
    }
}

void AppendMessage(std::string& out, std::string_view message, const Arg* args, std::size_t count) {
    // Without arguments the message is copied unread, so a "%" in it stays as it is.
    if (count == 0) {
        out += message;
        return;
    }
    if (message.find('%') != std::string_view::npos && message.find("%%") == std::string_view::npos) {
        AppendFormat(out, message, args, count);
        return;
    }
    // The message followed by one " %v" per argument, used as the format.
    std::size_t next = 0;
    // `next` carries over from the message to the loop, so arguments the message used are not
    // printed again. "saved" with 3 and "a" gives "saved 3 a"; "100%% of %d" with 5 gives "100% of
    // 5 %!v(MISSING)", since the loop still runs once per argument.
    formatCore(out, message, args, count, next);
    for (std::size_t k = 0; k < count; ++k) {
        out += ' ';
        if (next < count) appendVerb(out, "v", Directive{}, args[next++]);
        else out += "%!v(MISSING)";
    }
}

void AppendDefault(std::string& out, const Arg& arg) {
    switch (arg.kind) {
        case Arg::Kind::kText:
            out += arg.text;
            return;
        case Arg::Kind::kSigned:
        case Arg::Kind::kUnsigned: {
            // The longest 64-bit integers take 20 characters, sign included, so the conversion
            // cannot run out of room.
            char buf[24];
            const auto r = arg.kind == Arg::Kind::kSigned ? std::to_chars(buf, buf + sizeof buf, arg.i)
                                                           : std::to_chars(buf, buf + sizeof buf, arg.u);
            out.append(buf, static_cast<std::size_t>(r.ptr - buf));
            return;
        }
        case Arg::Kind::kFloat:
            appendFloat(out, arg.f, arg.single, 'v', Directive{});
            return;
        case Arg::Kind::kBool:
            out += arg.b ? "true" : "false";
            return;
    }
}

void AppendJsonEscaped(std::string& out, std::string_view text, bool strict) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += base::kHexLower[c >> 4];
                        out += base::kHexLower[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
                    break;
            }
            ++at;
            continue;
        }
        const base::Utf8Rune r = base::DecodeUtf8(text, at);
        if (!r.valid) {
            if (strict) out += "\\ufffd";
            else out += text[at];
        } else if (r.value == 0x2028 || r.value == 0x2029) {
            // Valid JSON, but they end lines in some readers.
            out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out += text.substr(at, r.size);
        }
        at += r.size;
    }
}

void WriteToStderr(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(2, text.data() + done, text.size() - done);
        // An interrupted write is tried again from the same place. After another error the rest is
        // dropped, because there is nowhere left to report it.
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace logging
