// The JSON envelope writer on values built from the input: "m" and a string
// "d" carry arbitrary bytes, "s" and an integer "d" any 64-bit value, a
// floating-point "d" any bit pattern. The body must be strict JSON with the
// keys in order; decoding each string must give back its text, where every
// byte that does not start a valid UTF-8 sequence reads as U+FFFD; numbers
// must read back as the values written. A value without a JSON form must
// give the writer's 500 text answer instead.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "middlewares/return_struct.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "web/context.hpp"

namespace {

// ---- a strict JSON reader, written for this check alone -----------------------

struct JsonItem {
    // Says which of the fields below are filled; the others keep their empty defaults.
    enum class Kind { kNull, kNumber, kString, kArray, kObject, kBool } kind = Kind::kNull;
    std::string text;  // kNumber: as written; kString: decoded
    // Runs parallel to `members`: keys[i] names members[i]. Repeated keys are all kept, so a
    // duplicate shows up when the key list is compared.
    std::vector<std::string> keys;   // kObject, in order
    std::vector<JsonItem> members;   // kObject: the value of each key
    // Array elements are parsed and counted but not kept.
    std::size_t array_size = 0;
};

// Expects a code point of at most U+10FFFF that is no surrogate; readString() rules out the rest
// before calling.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at text[at] (shortest form, no
// surrogates, at most U+10FFFF), or 0 when the byte starts none.
std::size_t validSequence(std::string_view text, std::size_t at) {
    // Does no bounds check of its own, so `at` must be inside the text, and later bytes are read
    // through cont() alone.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const std::size_t left = text.size() - at;
    const unsigned char first = b(0);
    // Tests k < left before reading, so a sequence cut off by the end of the text counts as
    // malformed. The narrower bounds passed below apply to the second byte.
    const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < left && b(k) >= lo && b(k) <= hi;
    };
    if (first < 0x80) return 1;
    // C0 and C1 are left out, since they could only start an overlong form of an ASCII character.
    if (first >= 0xC2 && first <= 0xDF) return cont(1) ? 2 : 0;
    // A second byte below A0 would encode something under U+0800, which has a two-byte form.
    if (first == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // ED A0 80 would be U+D800, so stopping at 9F shuts out the surrogates.
    if (first == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    // A second byte below 90 would encode something under U+10000, which fits in three bytes.
    if (first == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (first >= 0xF1 && first <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // F4 8F BF BF is U+10FFFF, the last code point; a second byte of 90 would go past it.
    if (first == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    // Reached by stray continuation bytes, C0, C1 and F5 to FF.
    return 0;
}

// A recursive-descent reader with one cursor, `at_`, that moves forward through the text. A false
// result is final: the cursor stays where reading stopped and the item may be half filled, so a
// reader serves one document. It holds a view, so the text must outlive it.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The one value the text holds, with nothing but whitespace around it.
    bool ReadDocument(JsonItem& item) {
        skipSpace();
        if (!readValue(item, 0)) return false;
        skipSpace();
        return at_ == text_.size();
    }

private:
    // Expects the cursor on the value's first character; callers skip whitespace first.
    bool readValue(JsonItem& item, int depth) {
        // The depth cap bounds the recursion on deeply nested text. The envelope's own members sit
        // at depth 1.
        if (depth > 64 || at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') return readObject(item, depth);
        if (c == '[') return readArray(item, depth);
        if (c == '"') {
            item.kind = JsonItem::Kind::kString;
            return readString(item.text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return readNumber(item);
        for (const auto& [word, kind] : {std::pair{std::string_view("null"), JsonItem::Kind::kNull},
                                         std::pair{std::string_view("true"), JsonItem::Kind::kBool},
                                         std::pair{std::string_view("false"), JsonItem::Kind::kBool}}) {
            // Matches a prefix only. In "nullx" the word is taken and the left-over "x" then fails
            // in the caller, which wants a comma, a closing bracket or the end.
            if (text_.substr(at_).starts_with(word)) {
                at_ += word.size();
                item.kind = kind;
                item.text = word;
                return true;
            }
        }
        return false;
    }

    bool readObject(JsonItem& item, int depth) {
        item.kind = JsonItem::Kind::kObject;
        ++at_;
        skipSpace();
        // An empty object is accepted here and not after a comma, so {"a":1,} fails for want of a
        // key.
        if (consume('}')) return true;
        for (;;) {
            skipSpace();
            std::string key;
            // readString() steps over the opening quote without looking at it, so the quote has to
            // be tested here.
            if (at_ >= text_.size() || text_[at_] != '"' || !readString(key)) return false;
            skipSpace();
            if (!consume(':')) return false;
            skipSpace();
            JsonItem value;
            if (!readValue(value, depth + 1)) return false;
            item.keys.push_back(std::move(key));
            item.members.push_back(std::move(value));
            skipSpace();
            if (consume('}')) return true;
            if (!consume(',')) return false;
        }
    }

    // Works as readObject() does: "]" straight after "[" is an empty array, while "[1,]" fails
    // because no value starts with "]".
    bool readArray(JsonItem& item, int depth) {
        item.kind = JsonItem::Kind::kArray;
        ++at_;
        skipSpace();
        if (consume(']')) return true;
        for (;;) {
            skipSpace();
            JsonItem value;
            if (!readValue(value, depth + 1)) return false;
            ++item.array_size;
            skipSpace();
            if (consume(']')) return true;
            if (!consume(',')) return false;
        }
    }

    bool readHex4(std::uint32_t& value) {
        // The subtraction cannot wrap, because the cursor does not pass the end of the text.
        if (text_.size() - at_ < 4) return false;
        value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[at_++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            // "00e9" builds up as 0, 0, 14, then 14 * 16 + 9 = 233.
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Appends the decoded text to `out`, so callers pass an empty string. On success the cursor is
    // just past the closing quote.
    bool readString(std::string& out) {
        ++at_;  // the opening quote
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            // JSON wants control characters escaped, so a raw line feed or NUL inside a string is
            // an error.
            if (c < 0x20) return false;
            if (c != '\\') {
                // Raw bytes must be well-formed UTF-8 themselves.
                const std::size_t n = validSequence(text_, at_);
                if (n == 0) return false;
                out.append(text_.substr(at_, n));
                at_ += n;
                continue;
            }
            // A backslash as the last byte has nothing to escape.
            if (++at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!readHex4(cp)) return false;
                    // Code points above U+FFFF are escaped as a high and a low surrogate, and the
                    // low one must follow at once.
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (!consume('\\') || !consume('u') || !readHex4(low) || low < 0xDC00 || low > 0xDFFF) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        // A low surrogate with no high one before it.
                        return false;
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool readNumber(JsonItem& item) {
        const std::size_t start = at_;
        consume('-');
        // A leading zero stands alone. "01" is read as 0, and the left-over "1" then fails in the
        // caller. Otherwise at least one digit is required.
        if (consume('0')) {
        } else if (!digits()) {
            return false;
        }
        if (consume('.') && !digits()) return false;
        if (consume('e') || consume('E')) {
            // Takes at most one sign, and either is optional.
            if (!consume('+')) consume('-');
            if (!digits()) return false;
        }
        item.kind = JsonItem::Kind::kNumber;
        // Kept as written rather than converted, so integers can be compared digit for digit.
        item.text = text_.substr(start, at_ - start);
        return true;
    }

    // Reports whether there was at least one digit, which the integer, fraction and exponent parts
    // all need.
    bool digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > start;
    }

    // Moves the cursor only on a match, so callers can try one character after another.
    bool consume(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // These four are all the whitespace JSON knows; isspace() would let vertical tab and form feed
    // through.
    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// ---- the checks ---------------------------------------------------------------

// What a string must decode to: the text, with U+FFFD for each byte that
// starts no valid sequence.
std::string expectedText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = validSequence(text, i);
        if (n == 0) {
            // U+FFFD in UTF-8. One is written per bad byte, not per broken sequence: E2 82 41
            // becomes two of them and then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Comparing text is stricter than comparing numbers: "1.0" or "1e0" for 1 fails, and 64-bit values
// lose nothing to a double.
void checkInteger(const JsonItem& item, std::int64_t value) {
    fuzz::Check(item.kind == JsonItem::Kind::kNumber && item.text == std::to_string(value), "integer written wrongly");
}

// The run of a compact body outside its strings holds no whitespace; an
// indented one is laid out as one member per line, two spaces deep.
void checkLayout(std::string_view body, bool compact) {
    if (compact) {
        bool in_string = false;
        for (std::size_t i = 0; i < body.size(); ++i) {
            const char c = body[i];
            if (in_string) {
                // Skips the character after a backslash, so that an escaped quote is not taken for
                // the end of the string.
                if (c == '\\') ++i;
                else if (c == '"') in_string = false;
            } else {
                fuzz::Check(c != ' ' && c != '\n', "whitespace in compact JSON");
                if (c == '"') in_string = true;
            }
        }
        fuzz::Check(body.starts_with("{\"s\":"), "compact envelope starts wrongly");
    } else {
        // For the indented form only the start and the end of the body are tested.
        fuzz::Check(body.starts_with("{\n  \"s\": ") && body.ends_with("\n}"), "indented envelope laid out wrongly");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes bytes(data, size);
    // Bit 0 picks the layout and the other bits, modulo 5, the type of "d". With flags 9 the body
    // is compact and (9 >> 1) % 5 = 4 selects a double.
    const std::uint8_t flags = bytes.Byte();
    const bool compact = (flags & 1) != 0;
    middlewares::RenderStruct ret;
    // The order of these reads is the input's format, so changing it gives saved inputs another
    // meaning. Input that runs out reads as zeros and empty strings.
    ret.Status = bytes.Take<std::int64_t>();
    ret.S = bytes.Take<std::int64_t>();
    const unsigned kind = (flags >> 1) % 5;
    switch (kind) {
        case 0: ret.D = std::monostate{}; break;
        case 1: ret.D = bytes.Take<std::int64_t>(); break;
        case 3: ret.D = middlewares::EmptyList{}; break;
        case 4: ret.D = bytes.Take<double>(); break;
        default: break;  // a string, taken after "m"
    }
    // Ends at the first NUL, so "m" itself cannot hold one; a string "d" takes all that follows
    // and can.
    ret.M = bytes.Until('\0');
    if (kind == 2) ret.D = std::string(bytes.rest());

    static web::Context ctx;  // reused, as pooled contexts are
    ctx.Reset();
    ctx.request.method = "GET";
    ctx.output.compact_json = compact;
    // The checks compare against this copy, so they do not depend on what rendering does to `ret`.
    const middlewares::RenderStruct written = ret;
    middlewares::BaseController(ctx).RenderOutput(ret);
    const std::string& body = ctx.response.body();

    // `kind` is tested first because std::get throws when the variant holds another type.
    if (kind == 4 && !std::isfinite(std::get<double>(written.D))) {
        const double d = std::get<double>(written.D);
        // NaN has to be asked for first: d > 0 is false for it, so it would otherwise be expected
        // as -Inf.
        const std::string text = std::isnan(d) ? "json: unsupported value: NaN\n"
                                 : d > 0       ? "json: unsupported value: +Inf\n"
                                               : "json: unsupported value: -Inf\n";
        fuzz::Check(ctx.response.status() == 500 && body == text, "an unwritable value was not refused");
        fuzz::Check(ctx.response.Header("Content-Type") == "text/plain; charset=utf-8", "refusal is not plain text");
        return 0;
    }
    fuzz::Check(ctx.response.Header("Content-Type") == "application/json; charset=utf-8", "not sent as JSON");
    fuzz::Check(ctx.response.Header("Content-Length") == std::to_string(body.size()), "length is not the body's");
    checkLayout(body, compact);

    JsonItem doc;
    fuzz::Check(JsonReader(body).ReadDocument(doc), "the envelope is not strict JSON");
    // An exact match also fixes the number of members at three, which the indexing below relies
    // on.
    fuzz::Check(doc.kind == JsonItem::Kind::kObject && doc.keys == std::vector<std::string>{"s", "m", "d"},
                "the envelope's keys are not s, m, d");
    checkInteger(doc.members[0], written.S);
    const JsonItem& m = doc.members[1];
    fuzz::Check(m.kind == JsonItem::Kind::kString && m.text == expectedText(written.M), "m did not survive");
    // Nothing that would close a script element or start markup goes out raw.
    for (const char c : std::string_view("<>&")) {
        // Looks at the whole body, so these characters can appear only as escapes, which the
        // reader has already turned back for the comparison of "m".
        fuzz::Check(body.find(c) == std::string::npos, "markup character written raw");
    }
    const JsonItem& d = doc.members[2];
    switch (kind) {
        case 0:
            fuzz::Check(d.kind == JsonItem::Kind::kNull, "null written wrongly");
            break;
        case 1:
            checkInteger(d, std::get<std::int64_t>(written.D));
            break;
        case 2:
            fuzz::Check(d.kind == JsonItem::Kind::kString && d.text == expectedText(std::get<std::string>(written.D)),
                        "d did not survive");
            break;
        case 3:
            fuzz::Check(d.kind == JsonItem::Kind::kArray && d.array_size == 0, "empty list written wrongly");
            break;
        // Kind 4 with a finite value; infinities and NaN have returned above.
        default: {
            fuzz::Check(d.kind == JsonItem::Kind::kNumber, "number written as something else");
            // The reader has already held the text to JSON's number grammar, so no end pointer is
            // needed to spot trailing characters.
            const double back = std::strtod(d.text.c_str(), nullptr);
            const double sent = std::get<double>(written.D);
            // -0 may come back as 0; every other value exactly.
            fuzz::Check(back == sent, "number does not read back");
            break;
        }
    }
    return 0;
}
