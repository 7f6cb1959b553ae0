// Range plans against bodies of known size, and multipart boundaries.
#include "web/static/ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Each expected range is an offset and a length, not a first and last position: "bytes=5-" of 10
// bytes is {5, 5}. The list is empty unless the kind is kPartial.
struct RangeCase {
    std::string_view range;
    std::uint64_t size;
    web::RangeKind kind;
    std::vector<web::ByteRange> ranges;
};

TEST(PlanRanges, SatisfiesWhatOverlapsAndRefusesTheRest) {
    using web::RangeKind;
    // Ends past the body are cut: "8-100" of 10 bytes becomes {8, 2}, and "-20" becomes the whole
    // {0, 10}. Numbers too large for 64 bits act the same way, as an end that is cut or a start
    // that lies past the body. Ranges keep the order they were asked for and are not joined. The
    // total decides when to give up: "0-4,5-9" adds up to 10 and stays partial, while "0-5,3-8"
    // adds up to 12 and gives the whole body.
    const RangeCase kCases[] = {
        {"", 10, RangeKind::kWhole, {}},
        {"bytes=0-4", 10, RangeKind::kPartial, {{0, 5}}},
        {"bytes=5-", 10, RangeKind::kPartial, {{5, 5}}},
        {"bytes=9-9", 10, RangeKind::kPartial, {{9, 1}}},
        {"bytes=-3", 10, RangeKind::kPartial, {{7, 3}}},
        {"bytes=-20", 10, RangeKind::kPartial, {{0, 10}}},
        {"bytes=8-100", 10, RangeKind::kPartial, {{8, 2}}},
        {"bytes=0-99999999999999999999999", 10, RangeKind::kPartial, {{0, 10}}},
        {"BYTES=0-0", 10, RangeKind::kPartial, {{0, 1}}},
        {"bytes= 0-1 , 3-3", 10, RangeKind::kPartial, {{0, 2}, {3, 1}}},
        {"bytes=0-0,-1", 10, RangeKind::kPartial, {{0, 1}, {9, 1}}},
        {"bytes=0-4,5-9", 10, RangeKind::kPartial, {{0, 5}, {5, 5}}},
        {"bytes=6-7,0-1", 10, RangeKind::kPartial, {{6, 2}, {0, 2}}},
        {"bytes=,0-1,", 10, RangeKind::kPartial, {{0, 2}}},
        // A range past the end is dropped when another one overlaps.
        {"bytes=0-1,20-30", 10, RangeKind::kPartial, {{0, 2}}},
        // More than the body in total: the whole body instead.
        {"bytes=0-9,0-9", 10, RangeKind::kWhole, {}},
        {"bytes=0-5,3-8", 10, RangeKind::kWhole, {}},
        {"bytes=-10,-10", 10, RangeKind::kWhole, {}},
        {"bytes=10-", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=20-30", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=-0", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=99999999999999999999999-", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=0-", 0, RangeKind::kUnsatisfiable, {}},
        {"bytes=-1", 0, RangeKind::kUnsatisfiable, {}},
        // Malformed byte-range sets.
        {"bytes=5-4", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=abc", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=1-2,x", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=1 -2", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=--1", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=+1-2", 10, RangeKind::kUnsatisfiable, {}},
        // Units we do not serve are ignored.
        {"items=0-1", 10, RangeKind::kWhole, {}},
        {"0-1", 10, RangeKind::kWhole, {}},
    };
    for (const RangeCase& c : kCases) {
        SCOPED_TRACE(c.range);
        const web::RangePlan plan = web::PlanRanges(c.range, c.size);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.ranges, c.ranges);
    }
}

// Two calls can be expected to differ because 32 hexadecimal digits hold 128 bits. The characters
// matter too, since the boundary is written unquoted into the Content-Type header of a multipart
// answer.
TEST(RandomBoundary, DiffersBetweenCalls) {
    const std::string first = web::RandomBoundary();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, web::RandomBoundary());
}

}  // namespace
