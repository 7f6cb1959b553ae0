/*
 * Encodes commands and decodes replies of the Redis protocol. In Feed, a state machine, a header
 * line completes a value, opens an array or starts a bulk body; completeValue then closes the
 * arrays that the value filled. Values land in a tree under root_, while stack_ holds the arrays
 * still open. A finished or failed parser stays so until Reset, which must come before the next
 * reply.
 */
#include "models/resp.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/text.hpp"

namespace models {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Storage a finished reply may keep for the next one; one oversized reply
// must not pin its memory to the connection for good.
constexpr std::size_t kKeptTextCapacity = 64 * 1024;
constexpr std::size_t kKeptElements = 1024;

enum class Decimal { kOk, kSyntax, kRange };

// Writes out on kOk alone. Feed passes allow_plus as false, so a length or integer line with a
// plus sign is refused there, while ParseInt64 accepts one.
Decimal parseDecimal(std::string_view text, bool allow_plus, std::int64_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || (allow_plus && text[0] == '+'))) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return Decimal::kSyntax;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return Decimal::kSyntax;
    }
    // The syntax is checked first so that any text that is not a number is
    // reported as such, however many digits precede the first stray byte.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so magnitude cannot wrap. With the positive limit
        // 9223372036854775807 and magnitude 922337203685477580, digit 7 gives a quotient of
        // 922337203685477580 and passes, while digit 8 gives 922337203685477579 and is out of
        // range.
        if (magnitude > (limit - digit) / 10) return Decimal::kRange;
        magnitude = magnitude * 10 + digit;
    }
    // The negation is done unsigned because 2^63, the magnitude of the smallest value, has no
    // positive int64_t counterpart; it maps to itself and converts to the minimum.
    out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    return Decimal::kOk;
}

void appendHeader(std::string& out, char type, std::size_t count) {
    std::array<char, 24> digits{};
    digits[0] = type;
    auto [end, ec] = std::to_chars(digits.data() + 1, digits.data() + digits.size() - 2, count);
    (void)ec;  // 22 places hold any size_t
    *end++ = '\r';
    *end++ = '\n';
    out.append(digits.data(), end);
}

// The length counts bytes, so a value may itself contain CRLF or zero bytes.
void appendBulk(std::string& out, std::string_view value) {
    appendHeader(out, '$', value.size());
    out.append(value);
    out.append(kCrLf);
}

// Texts from the server shown in our own errors; only what would be
// invisible or break the line is escaped.
std::string quoteText(std::string_view text) { return base::Quoted(text, base::EscapedRunes::kFormatsAndNoncharacters); }

}  // namespace

std::string_view ReplyKindName(ReplyKind kind) {
    switch (kind) {
        case ReplyKind::kStatus: return "status";
        case ReplyKind::kError: return "error";
        case ReplyKind::kInteger: return "integer";
        case ReplyKind::kBulk: return "bulk string";
        case ReplyKind::kNil: return "nil";
        case ReplyKind::kArray: return "array";
    }
    return "unknown";
}

base::Error UnexpectedReplyType(ReplyKind kind) {
    return base::Error{"unexpected reply type: " + std::string(ReplyKindName(kind))};
}

// The array count includes the command name: GET with the argument k gives *2, $3, GET, $1, k,
// each followed by CRLF. What out already holds is kept.
void AppendCommand(std::string& out, std::string_view command, std::span<const std::string_view> args) {
    appendHeader(out, '*', args.size() + 1);
    appendBulk(out, command);
    for (const std::string_view arg : args) appendBulk(out, arg);
}

// Clearing keeps capacity up to the bounds above for the next reply. stack_ and bulk_target_ may
// point into the elements destroyed here, so they must be emptied too.
void ReplyParser::Reset() {
    root_.kind = ReplyKind::kNil;
    root_.integer = 0;
    root_.text.clear();
    if (root_.text.capacity() > kKeptTextCapacity) root_.text.shrink_to_fit();
    root_.elements.clear();
    if (root_.elements.capacity() > kKeptElements) root_.elements.shrink_to_fit();
    stack_.clear();
    bulk_target_ = nullptr;
    bulk_remaining_ = 0;
    bytes_ = 0;
    values_ = 0;
    state_ = State::kHeader;
    error_.reset();
}

ReplyParser::Progress ReplyParser::fail(std::size_t consumed, std::string_view what) {
    state_ = State::kFailed;
    error_ = base::Error{std::string("protocol error: ").append(what)};
    return {consumed, Status::kFailed};
}

// Adds an element to the innermost open array, so it is called once for each value, after the
// header has been checked. Growth may move finished siblings, which no open frame points at.
Reply* ReplyParser::nextSlot() {
    if (stack_.empty()) return &root_;
    return &stack_.back().array->elements.emplace_back();
}

// Counts the finished value against the innermost array and climbs while arrays fill up. For an
// array of 2 whose first element is an array of 1, the inner value closes the inner array and
// takes the outer count from 2 to 1; the next value closes the outer one. With no array open, the
// value is the whole reply.
bool ReplyParser::completeValue() {
    while (!stack_.empty()) {
        if (--stack_.back().remaining > 0) return false;
        stack_.pop_back();  // that array is now a complete element of its parent
    }
    state_ = State::kDone;
    return true;
}

// Goes round until the reply ends, fails or the input runs short. Bytes after a finished reply are
// left unconsumed, to start the next one after Reset.
ReplyParser::Progress ReplyParser::Feed(std::string_view input) {
    std::size_t pos = 0;
    for (;;) {
        switch (state_) {
            case State::kDone: return {pos, Status::kDone};
            case State::kFailed: return {pos, Status::kFailed};

            case State::kBulkBody: {
                const auto available = static_cast<std::int64_t>(input.size() - pos);
                // A length of 0 takes nothing and goes straight on to the terminator, even when no
                // input is left.
                const auto take = static_cast<std::size_t>(std::min(bulk_remaining_, available));
                bulk_target_->text.append(input.substr(pos, take));
                pos += take;
                bulk_remaining_ -= static_cast<std::int64_t>(take);
                if (bulk_remaining_ > 0) return {pos, Status::kNeedMore};
                state_ = State::kBulkEnd;
                break;
            }

            case State::kBulkEnd: {
                const std::string_view rest = input.substr(pos);
                if (rest.empty()) return {pos, Status::kNeedMore};
                // A wrong first byte fails at once. A lone CR is left unconsumed until the byte
                // after it can be checked.
                if (rest[0] != '\r' || (rest.size() > 1 && rest[1] != '\n')) {
                    return fail(pos, "bulk string not terminated by CRLF");
                }
                if (rest.size() < 2) return {pos, Status::kNeedMore};
                pos += 2;
                state_ = State::kHeader;
                if (completeValue()) return {pos, Status::kDone};
                break;
            }

            case State::kHeader: {
                const std::string_view rest = input.substr(pos);
                // Looks for either byte, so that an LF with no CR before it is found and refused
                // instead of becoming part of the line.
                const std::size_t end = rest.find_first_of(kCrLf);
                if (end == std::string_view::npos) {
                    if (rest.size() > kMaxLineLength) return fail(pos, "line too long");
                    return {pos, Status::kNeedMore};
                }
                if (rest[end] == '\n') return fail(pos, "line not terminated by CRLF");
                if (end > kMaxLineLength) return fail(pos, "line too long");
                if (end + 1 == rest.size()) return {pos, Status::kNeedMore};
                if (rest[end + 1] != '\n') return fail(pos, "line not terminated by CRLF");
                const std::string_view line = rest.substr(0, end);
                // Counted only when the whole line is there, so a line offered again after
                // kNeedMore is not counted twice.
                bytes_ += static_cast<std::int64_t>(end + 2);
                if (bytes_ > kMaxReplyBytes) return fail(pos, "reply too large");
                if (line.empty()) return fail(pos, "empty line");
                if (++values_ > kMaxReplyElements) return fail(pos, "too many elements");
                pos += end + 2;

                const std::string_view body = line.substr(1);
                std::int64_t number = 0;
                switch (line[0]) {
                    case '+':
                    case '-': {
                        Reply* slot = nextSlot();
                        slot->kind = line[0] == '+' ? ReplyKind::kStatus : ReplyKind::kError;
                        slot->text.assign(body);
                        if (completeValue()) return {pos, Status::kDone};
                        break;
                    }
                    case ':': {
                        if (parseDecimal(body, false, number) != Decimal::kOk) return fail(pos, "bad integer");
                        Reply* slot = nextSlot();
                        slot->kind = ReplyKind::kInteger;
                        slot->integer = number;
                        if (completeValue()) return {pos, Status::kDone};
                        break;
                    }
                    case '$': {
                        if (parseDecimal(body, false, number) != Decimal::kOk || number < -1) {
                            return fail(pos, "bad bulk length");
                        }
                        // Subtracting on the right avoids the overflow that adding 2 to a huge
                        // length could cause. The 2 is the closing CRLF.
                        if (number > kMaxReplyBytes - bytes_ - 2) return fail(pos, "reply too large");
                        Reply* slot = nextSlot();
                        if (number == -1) {
                            slot->kind = ReplyKind::kNil;
                            if (completeValue()) return {pos, Status::kDone};
                            break;
                        }
                        slot->kind = ReplyKind::kBulk;
                        slot->text.clear();
                        // The payload and its CRLF are charged in advance, so the two body states
                        // need no size checks.
                        bytes_ += number + 2;
                        bulk_target_ = slot;
                        bulk_remaining_ = number;
                        state_ = State::kBulkBody;
                        break;
                    }
                    case '*': {
                        if (parseDecimal(body, false, number) != Decimal::kOk || number < -1) {
                            return fail(pos, "bad array length");
                        }
                        // values_ already counts this array, so a reply that is one flat array may
                        // announce up to 1048575 elements. Elements still owed to outer arrays are
                        // not reckoned here; the count at each header catches those.
                        if (number > kMaxReplyElements - values_) return fail(pos, "too many elements");
                        if (number > 0 && stack_.size() >= kMaxArrayDepth) return fail(pos, "arrays nested too deeply");
                        Reply* slot = nextSlot();
                        if (number == -1) {
                            slot->kind = ReplyKind::kNil;
                            if (completeValue()) return {pos, Status::kDone};
                            break;
                        }
                        slot->kind = ReplyKind::kArray;
                        slot->elements.clear();
                        // An empty array must not get a frame: the next value would be put inside
                        // it.
                        if (number == 0) {
                            if (completeValue()) return {pos, Status::kDone};
                            break;
                        }
                        stack_.push_back(Frame{slot, number});
                        break;
                    }
                    default:
                        return fail(pos, "unknown reply type " + quoteText(line.substr(0, 1)));
                }
                break;
            }
        }
    }
}

// The texts +7 and 007 both give 7, a leading space is invalid syntax, and 9223372036854775808 is
// out of range.
base::Result<std::int64_t> ParseInt64(std::string_view text) {
    std::int64_t value = 0;
    const Decimal outcome = parseDecimal(text, true, value);
    if (outcome == Decimal::kOk) return value;
    std::string message = "ParseInt64: parsing ";
    message += quoteText(text);
    message += outcome == Decimal::kSyntax ? ": invalid syntax" : ": value out of range";
    return base::Error{std::move(message)};
}

}  // namespace models
