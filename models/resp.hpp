// The Redis wire format (RESP2): the command encoder, an incremental reply
// parser that works on plain bytes, and the strict decimal conversion used on
// the values we read. Nothing here touches a socket or a lock; each parser
// belongs to one connection and is used by one borrower at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace models {

enum class ReplyKind { kStatus, kError, kInteger, kBulk, kNil, kArray };

// The word used for a kind in error texts ("status", "array", ...).
std::string_view ReplyKindName(ReplyKind kind);

// A reply of a kind the command does not give: "unexpected reply type: <kind>".
base::Error UnexpectedReplyType(ReplyKind kind);

struct Reply {
    ReplyKind kind = ReplyKind::kNil;  // a null bulk string and a null array both read as kNil
    std::int64_t integer = 0;          // kInteger
    std::string text;                  // kStatus and kError (line after the type byte), kBulk (payload)
    std::vector<Reply> elements;       // kArray
};

// Bounds that keep a broken or hostile server from driving a connection into
// unbounded memory; going past one is a protocol error like any other.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;            // a status/error/integer/length line, CRLF excluded
inline constexpr std::int64_t kMaxReplyBytes = 64LL * 1024 * 1024;  // everything one reply may take on the wire
inline constexpr std::int64_t kMaxReplyElements = 1 << 20;          // values in one reply, nested ones included
inline constexpr std::size_t kMaxArrayDepth = 32;

// Appends the command as a RESP array of bulk strings. `out` is the caller's
// reused buffer; nothing else is allocated.
void AppendCommand(std::string& out, std::string_view command, std::span<const std::string_view> args);

// Reads one reply from bytes handed over in any split. Whole lines are taken
// at once (an incomplete line is left unconsumed for the caller to keep and
// offer again with more bytes); bulk payloads are taken as they arrive.
// The reply's storage is reused from one reply to the next.
class ReplyParser {
public:
    enum class Status { kNeedMore, kDone, kFailed };
    struct Progress {
        std::size_t consumed = 0;  // bytes of `input` used; the rest belongs to the next call
        Status status = Status::kNeedMore;
    };

    ReplyParser() = default;
    ReplyParser(const ReplyParser&) = delete;
    ReplyParser& operator=(const ReplyParser&) = delete;

    // Forgets the previous reply (and any failure) and starts a new one.
    void Reset();
    Progress Feed(std::string_view input);

    // Valid after kDone, until the next Reset.
    const Reply& reply() const { return root_; }
    // Valid after kFailed: "protocol error: ..." naming the violation.
    const base::Error& error() const { return *error_; }

private:
    enum class State { kHeader, kBulkBody, kBulkEnd, kDone, kFailed };
    struct Frame {
        Reply* array;             // stays put: only the innermost open array gains elements
        std::int64_t remaining;   // elements still to come
    };

    Progress fail(std::size_t consumed, std::string_view what);
    Reply* nextSlot();
    bool completeValue();  // true when the outermost value is complete

    Reply root_;
    std::vector<Frame> stack_;
    Reply* bulk_target_ = nullptr;
    std::int64_t bulk_remaining_ = 0;
    std::int64_t bytes_ = 0;
    std::int64_t values_ = 0;
    State state_ = State::kHeader;
    std::optional<base::Error> error_;
};

// Base-10 signed 64-bit integer: an optional single "+" or "-", then one or
// more ASCII digits and nothing else (leading zeros allowed). Failures read
// `ParseInt64: parsing "<text>": invalid syntax` or `...: value out of range`.
base::Result<std::int64_t> ParseInt64(std::string_view text);

}  // namespace models
