/*
 * Parses a JSON settings object into a list of members and answers typed lookups on it. Parse runs
 * a Reader once over the text, and the Reader stores each top-level key with its kind and its
 * value; nested objects and arrays are checked for syntax, but their contents are dropped. The
 * getters share find for the lookup and wrongType for the error text. A missing key is no error
 * and leaves the caller's variable alone, so callers set their defaults before they ask.
 */
#include "logging/json_settings.hpp"

#include <charconv>
#include <utility>

#include "base/text.hpp"

namespace logging {
namespace {

// Deeper nesting than any settings object needs; stops runaway recursion.
constexpr int kMaxDepth = 64;

std::string_view kindName(JsonSettings::Kind kind) {
    switch (kind) {
        case JsonSettings::Kind::kNull: return "null";
        case JsonSettings::Kind::kBool: return "boolean";
        case JsonSettings::Kind::kNumber: return "number";
        case JsonSettings::Kind::kString: return "string";
        case JsonSettings::Kind::kArray: return "array";
        case JsonSettings::Kind::kObject: return "object";
    }
    return "value";
}

// A recursive descent parser with a single cursor, `at_`, which stays at or below the text's size.
// It keeps only a view, so the text must outlive it, and it serves one parse, since nothing resets
// the cursor.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    base::Status ReadObject(std::vector<JsonSettings::Member>& members) {
        skipSpace();
        if (!consume('{')) return fail("settings must be a JSON object");
        skipSpace();
        if (!consume('}')) {
            for (;;) {
                skipSpace();
                JsonSettings::Member member;
                // A key is required after each comma too, so a trailing comma as in {"a":1,} is
                // refused.
                if (peek() != '"') return fail("expected a string key");
                if (auto st = readString(member.key); !st.ok()) return st;
                skipSpace();
                if (!consume(':')) return fail("expected ':' after a key");
                if (auto st = readValue(member, 1); !st.ok()) return st;
                // Duplicate keys are all kept in reading order; find relies on that order to let
                // the last one win.
                members.push_back(std::move(member));
                skipSpace();
                if (consume(',')) continue;
                if (consume('}')) break;
                return fail("expected ',' or '}' in an object");
            }
        }
        skipSpace();
        if (at_ != text_.size()) return fail("unexpected text after the object");
        return {};
    }

private:
    base::Status fail(std::string_view what) const {
        // At the end of the text the given reason is replaced, as the real cause is that input ran
        // out. Elsewhere the offset is the cursor's: {"a" 1} fails at offset 5, where a colon was
        // expected.
        if (at_ >= text_.size()) return base::Error{"invalid settings JSON: unexpected end of input"};
        return base::Error{"invalid settings JSON: " + std::string(what) + " at offset " + std::to_string(at_)};
    }
    // The '\0' returned at the end matches none of the characters callers compare it with, so they
    // need no bounds check of their own.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool consume(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool consumeWord(std::string_view word) {
        // No word boundary is checked here. "truex" passes as true, and the caller then fails on
        // the "x", where it expects a comma or a closing bracket.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
    }

    base::Status readValue(JsonSettings::Member& member, int depth) {
        // Top-level values have depth 1 and each container adds one, which bounds the mutual
        // recursion with skipContainer.
        if (depth > kMaxDepth) return fail("nesting too deep");
        skipSpace();
        const char c = peek();
        if (c == '"') {
            member.kind = JsonSettings::Kind::kString;
            return readString(member.text);
        }
        if (c == '{' || c == '[') {
            member.kind = c == '{' ? JsonSettings::Kind::kObject : JsonSettings::Kind::kArray;
            return skipContainer(depth);
        }
        if (consumeWord("true")) { member.kind = JsonSettings::Kind::kBool; member.flag = true; return {}; }
        if (consumeWord("false")) { member.kind = JsonSettings::Kind::kBool; member.flag = false; return {}; }
        if (consumeWord("null")) { member.kind = JsonSettings::Kind::kNull; return {}; }
        if (c == '-' || (c >= '0' && c <= '9')) {
            member.kind = JsonSettings::Kind::kNumber;
            return readNumber(member.text);
        }
        return fail("expected a value");
    }

    // Expects the cursor on the opening bracket. Contents go through the same readers as real
    // members, so their syntax errors are still reported, and land in a scratch member that is
    // thrown away on each pass.
    base::Status skipContainer(int depth) {
        const char close = text_[at_] == '{' ? '}' : ']';
        const bool object = close == '}';
        ++at_;
        skipSpace();
        if (consume(close)) return {};
        for (;;) {
            skipSpace();
            JsonSettings::Member ignored;
            if (object) {
                if (peek() != '"') return fail("expected a string key");
                if (auto st = readString(ignored.key); !st.ok()) return st;
                skipSpace();
                if (!consume(':')) return fail("expected ':' after a key");
            }
            if (auto st = readValue(ignored, depth + 1); !st.ok()) return st;
            skipSpace();
            if (consume(',')) continue;
            if (consume(close)) return {};
            return fail(object ? "expected ',' or '}' in an object" : "expected ',' or ']' in an array");
        }
    }

    base::Status readNumber(std::string& out) {
        const std::size_t start = at_;
        consume('-');
        // After a leading zero no further digits are taken. "01" therefore ends as "0", and the
        // caller refuses the "1" that follows.
        if (consume('0')) {
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++at_;
        } else {
            return fail("invalid number");
        }
        if (consume('.')) {
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (peek() >= '0' && peek() <= '9') ++at_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (peek() >= '0' && peek() <= '9') ++at_;
        }
        // The number is kept as written, so its conversion, and the range check with it, waits
        // until a getter asks for it.
        out.assign(text_.substr(start, at_ - start));
        return {};
    }

    bool readHex4(std::uint32_t& value) {
        if (at_ + 4 > text_.size()) return false;
        value = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = base::HexValue(text_[at_++]);
            if (digit < 0) return false;
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Expects the cursor on the opening quote and leaves it behind the closing one, with the
    // escapes in `out` already decoded.
    base::Status readString(std::string& out) {
        ++at_;  // the opening quote
        out.clear();
        for (;;) {
            if (at_ >= text_.size()) return fail("unterminated string");
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return {};
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // text outside ASCII would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                out += c;
                ++at_;
                continue;
            }
            ++at_;
            if (at_ >= text_.size()) return fail("unterminated string");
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
                    std::uint32_t r = 0;
                    if (!readHex4(r)) return fail("invalid \\u escape");
                    if (r >= 0xD800 && r <= 0xDBFF) {
                        // A high surrogate pairs with a following low one. A
                        // surrogate left alone is written as U+FFFD.
                        std::uint32_t low = 0;
                        const std::size_t mark = at_;
                        if (consume('\\') && consume('u') && readHex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                            // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D <<
                            // 10) + 0x200 = 0x1F600.
                            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            // Going back lets the loop read what follows on its own, so an
                            // ordinary escape after a lone high surrogate is not lost.
                            at_ = mark;
                        }
                    }
                    base::AppendUtf8(out, static_cast<char32_t>(r));
                    break;
                }
                default:
                    // Stepping back makes the reported offset point at the bad letter, and keeps a
                    // bad letter at the very end from being reported as the end of input.
                    --at_;
                    return fail("invalid escape in a string");
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// A number is quoted with its own text, because the type alone would not explain why 1.5 was
// refused as an integer.
base::Error wrongType(std::string_view key, std::string_view want, const JsonSettings::Member& member) {
    return base::Error{"settings key \"" + std::string(key) + "\" must be " + std::string(want) + ", not " +
                       (member.kind == JsonSettings::Kind::kNumber ? "the number " + member.text
                                                                   : std::string("a ") + std::string(kindName(member.kind)))};
}

}  // namespace

base::Result<JsonSettings> JsonSettings::Parse(std::string_view text) {
    JsonSettings settings;
    Reader reader(text);
    if (auto st = reader.ReadObject(settings.members_); !st.ok()) return st.error();
    return settings;
}

// The whole list is scanned so that the last match wins. A null counts as absent, and it also
// hides earlier values: {"daily":false,"Daily":null} leaves the default in place.
const JsonSettings::Member* JsonSettings::find(std::string_view key) const {
    const Member* found = nullptr;
    for (const Member& member : members_) {
        if (base::EqualsIgnoreCase(member.key, key)) found = &member;
    }
    if (found != nullptr && found->kind == Kind::kNull) return nullptr;
    return found;
}

base::Status JsonSettings::GetInt(std::string_view key, std::int64_t& out) const {
    const Member* member = find(key);
    if (member == nullptr) return {};
    if (member->kind != Kind::kNumber) return wrongType(key, "an integer", *member);
    std::int64_t value = 0;
    const char* end = member->text.data() + member->text.size();
    const auto r = std::from_chars(member->text.data(), end, value);
    // Both tests are needed: the error code catches values beyond 64 bits, and the end pointer
    // catches "1.5" and "1e3", where reading stops after the 1. `out` is assigned only after both
    // pass.
    if (r.ec != std::errc() || r.ptr != end) return wrongType(key, "an integer", *member);
    out = value;
    return {};
}

base::Status JsonSettings::GetBool(std::string_view key, bool& out) const {
    const Member* member = find(key);
    if (member == nullptr) return {};
    if (member->kind != Kind::kBool) return wrongType(key, "true or false", *member);
    out = member->flag;
    return {};
}

base::Status JsonSettings::GetString(std::string_view key, std::string& out) const {
    const Member* member = find(key);
    if (member == nullptr) return {};
    if (member->kind != Kind::kString) return wrongType(key, "a string", *member);
    // An empty string counts as a value and replaces the default.
    out = member->text;
    return {};
}

}  // namespace logging
