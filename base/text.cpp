/*
 * Converts text between forms with no state kept between calls: trimming, case folding, UTF-8
 * decoding and encoding, escaping, path cleaning and address splitting. The functions named Append
 * add to the end of the caller's string, while CleanPath replaces its content. AppendQuoted joins
 * several helpers: ASCII bytes go to appendAsciiEscape, the rest through DecodeUtf8, and
 * escapedRune decides whether a valid rune may stand as it is. TrimSpace and SplitHostPort return
 * views into their argument, so the caller must keep that text alive.
 */
#include "base/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <system_error>

namespace base {
namespace {

std::string_view trimSet(std::string_view text, std::string_view set) {
    const auto first = text.find_first_not_of(set);
    // Text made up wholly of `set` bytes, or empty, ends here; past this point a byte outside the
    // set exists, so the search from the back cannot fail.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

// Neither set contains the other: U+00A0 is escaped only under kSpacesAndFormats, U+FFFE only
// under kFormatsAndNoncharacters.
bool escapedRune(char32_t r, EscapedRunes escaped) {
    if (r >= 0x80 && r <= 0x9F) return true;
    if (escaped == EscapedRunes::kSpacesAndFormats) {
        return r == 0xA0 || r == 0xAD || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
               (r >= 0x205F && r <= 0x2064) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
    }
    return r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
           (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

void appendHexDigits(std::string& out, std::uint32_t value, int digits) {
    // Takes the highest digit first and pads with zeros: 0x1b with 2 digits uses shifts 4 and 0
    // and gives "1b". Bits above the requested digits are dropped.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexLower[(value >> shift) & 0xF];
}

// The escape of one ASCII byte inside quotes, or false when it stands as it is.
bool appendAsciiEscape(std::string& out, unsigned char c, char quote) {
    // The backslash is escaped along with the quote, otherwise a literal \n in the text would read
    // the same as an escaped line feed.
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
        return true;
    }
    // Only 0x00 to 0x1F and 0x7F go on from here; those without a short form end as hex, such as
    // 0x1B as \x1b.
    if (c >= 0x20 && c != 0x7F) return false;
    switch (c) {
        case '\a': out += "\\a"; return true;
        case '\b': out += "\\b"; return true;
        case '\f': out += "\\f"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        case '\v': out += "\\v"; return true;
        default: break;
    }
    out += "\\x";
    appendHexDigits(out, c, 2);
    return true;
}

Error addressError(std::string_view address, std::string_view why) {
    std::string text = "address ";
    text.append(address).append(": ").append(why);
    return Error{std::move(text)};
}

}  // namespace

std::string LowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = ToLowerAscii(c);
    return lowered;
}

bool EqualsIgnoreCaseSameSize(const char* a, const char* b, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] == b[i]) continue;
        // Bytes that differ match only as the two cases of one letter: they
        // differ in the case bit alone, and that bit's lower-case side is a letter.
        const auto lower = static_cast<char>(a[i] | 0x20);
        // The letter check is needed because other pairs differ in that bit too: '@' (0x40) and
        // '`' (0x60) both give 0x60, which lies below 'a', so they stay unequal.
        if (lower != static_cast<char>(b[i] | 0x20) || lower < 'a' || lower > 'z') return false;
    }
    return true;
}

std::string_view TrimSpace(std::string_view text) { return trimSet(text, kAsciiSpace); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes exactly two bytes and no terminating NUL, so `at` needs room for two; 123 gives "23".
char* PutTwoDigits(char* at, int value) {
    *at++ = static_cast<char>('0' + (value / 10) % 10);
    *at++ = static_cast<char>('0' + value % 10);
    return at;
}

void AppendTwoDigits(std::string& out, int value) {
    char digits[2];
    PutTwoDigits(digits, value);
    out.append(digits, 2);
}

void AppendClock(std::string& out, int hour, int minute, int second) {
    AppendTwoDigits(out, hour);
    out.push_back(':');
    AppendTwoDigits(out, minute);
    out.push_back(':');
    AppendTwoDigits(out, second);
}

Utf8Rune DecodeUtf8(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need = 0;
    char32_t value = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, and 0x80
    // to 0xBF because they are continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07u;
        min = 0x10000;
    } else {
        return {};
    }
    // at + need is the index of the sequence's last byte, so it must be below the size before the
    // loop reads that far.
    if (at + need >= text.size()) return {};
    for (std::size_t k = 1; k <= need; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0u) != 0x80u) return {};
        value = (value << 6) | (next & 0x3Fu);
    }
    // Well-formed bits can still carry a forbidden value: E0 80 80 gives 0, below the three-byte
    // minimum 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, need + 1, true};
}

void AppendUtf8(std::string& out, char32_t r) {
    // Replaced before the length is chosen, so U+FFFD itself goes out as three bytes.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        // The lead byte takes the top 4 bits and two continuation bytes take 6 each: U+20AC
        // becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// `text` must not view into `out`, since growing `out` may move the bytes still being read.
void AppendQuoted(std::string& out, std::string_view text, EscapedRunes escaped, char quote) {
    out += quote;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (!appendAsciiEscape(out, c, quote)) out += static_cast<char>(c);
            ++at;
            continue;
        }
        const Utf8Rune r = DecodeUtf8(text, at);
        // An invalid rune has size 1, so the next byte is tried afresh: E2 82 followed by 'a'
        // becomes \xe2\x82a.
        if (!r.valid) {
            out += "\\x";
            appendHexDigits(out, c, 2);
        } else if (!escapedRune(r.value, escaped)) {
            out.append(text.substr(at, r.size));
        } else if (r.value < 0x10000) {
            out += "\\u";
            appendHexDigits(out, static_cast<std::uint32_t>(r.value), 4);
        } else {
            out += "\\U";
            appendHexDigits(out, static_cast<std::uint32_t>(r.value), 8);
        }
        at += r.size;
    }
    out += quote;
}

std::string Quoted(std::string_view text, EscapedRunes escaped) {
    std::string out;
    // Room for the text and its two quotes; only escapes can make the string grow further.
    out.reserve(text.size() + 2);
    AppendQuoted(out, text, escaped);
    return out;
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
    // One pass over the input, so the '&' of an entity just written is not escaped again.
    for (const char c : text) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&#34;"); break;
            case '\'': out.append("&#39;"); break;
            default: out.push_back(c);
        }
    }
}

void LowerFirstLetter(std::string& text) {
    if (!text.empty()) text[0] = ToLowerAscii(text[0]);
}

std::string ErrnoText(int errno_value, FirstLetter first) {
    // The system category's message is strerror's text, without strerror's
    // shared buffer.
    std::string text = std::system_category().message(errno_value);
    if (first == FirstLetter::kLower) LowerFirstLetter(text);
    return text;
}

// `path` must not view into `out`, which is cleared before the path is read.
void CleanPath(std::string_view path, bool rooted, std::string& out) {
    rooted = rooted || path.starts_with('/');
    out.clear();
    if (rooted) out.push_back('/');
    // out[0, fixed) cannot be backtracked over: the root, or the ".."
    // elements a relative path could not resolve.
    std::size_t fixed = out.size();
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view element = path.substr(at, end - at);
        // Steps over the slash; after the last element this passes the end and stops the loop.
        at = end + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (out.size() > fixed) {
                const std::size_t slash = out.rfind('/');
                // Cuts the last element with its slash: "/a/b" becomes "/a". With no slash at or
                // after `fixed` it falls back to `fixed`, so "/a" becomes "/" and "a" becomes
                // empty.
                out.resize(slash == std::string::npos || slash < fixed ? fixed : slash);
            } else if (!rooted) {
                // Nothing is left to remove, so the ".." is kept and fixed: "../../a" stays whole,
                // as the second ".." may not cancel the first. A rooted path drops it instead.
                if (!out.empty()) out.push_back('/');
                out.append("..");
                fixed = out.size();
            }
            continue;
        }
        // The root already ends in a slash, so a separator is needed only once an element follows
        // it.
        if (out.size() > (rooted ? 1 : 0)) out.push_back('/');
        out.append(element);
    }
    if (out.empty()) out.push_back('.');
}

Result<HostPort> SplitHostPort(std::string_view address) {
    constexpr std::string_view kMissingPort = "missing port in address";
    constexpr std::string_view kTooManyColons = "too many colons in address";
    if (address.empty()) return Error{"missing address"};
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return addressError(address, kMissingPort);
    std::string_view host;
    std::size_t no_open_from = 0;   // no '[' may follow this position
    std::size_t no_close_from = 0;  // no ']' may follow this position
    if (address[0] == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
        if (close + 1 == address.size()) return addressError(address, kMissingPort);
        // The last colon must come right after the bracket. "[::1]:80:90" has a colon there but
        // not the last one, hence too many colons; "[::1]x:80" has none there, hence a missing
        // port.
        if (close + 1 != colon) {
            return addressError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
        }
        host = address.substr(1, close - 1);
        // Skips the opening bracket already accepted, and the next line the closing one, so that
        // only stray brackets are found below.
        no_open_from = 1;
        no_close_from = close + 1;
    } else {
        host = address.substr(0, colon);
        // An IPv6 address without brackets is refused here: "::1:6379" splits at the last colon
        // and leaves "::1" as host.
        if (host.find(':') != std::string_view::npos) return addressError(address, kTooManyColons);
    }
    if (address.find('[', no_open_from) != std::string_view::npos) {
        return addressError(address, "unexpected '[' in address");
    }
    if (address.find(']', no_close_from) != std::string_view::npos) {
        return addressError(address, "unexpected ']' in address");
    }
    return HostPort{host, address.substr(colon + 1)};
}

void ExitWithText(std::string_view text) {
    std::string line(text);
    line += '\n';
    // Written by length rather than as a format string, so percent signs and NUL bytes in the text
    // go out unchanged.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace base
