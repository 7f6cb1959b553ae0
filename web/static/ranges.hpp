// Byte ranges (RFC 7233): the plan for one Range header against a body of
// known size, and the boundaries of multipart/byteranges answers. Stateless
// apart from a per-thread random generator; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

enum class RangeKind {
    kWhole,          // no usable Range: send everything with 200
    kPartial,        // `ranges` (one or more, in request order) with 206
    kUnsatisfiable,  // 416 with "Content-Range: bytes */size"
};

struct RangePlan {
    RangeKind kind = RangeKind::kWhole;
    std::vector<ByteRange> ranges;
};

// The plan for one Range header value against a body of `size` bytes. A unit
// other than "bytes" is ignored; a malformed byte-range set, or one of which
// no range overlaps the body, is unsatisfiable; ranges that together ask for
// more bytes than the body holds get the whole body, so that overlapping
// ranges cannot multiply the answer.
RangePlan PlanRanges(std::string_view range, std::uint64_t size);

// A fresh random multipart boundary (hexadecimal).
std::string RandomBoundary();

}  // namespace web
