/*
 * Turns a Range header into a list of byte slices clipped to the body, and makes the delimiter
 * text for multipart answers. PlanRanges walks the comma-separated set once: a syntax error ends
 * the walk with an unsatisfiable plan, while a range that misses the body is merely skipped. Each
 * slice it returns has at least one byte and lies inside the body, which callers rely on when they
 * compute last positions and cut the content.
 */
#include "web/static/ranges.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <random>

#include "base/text.hpp"

namespace web {
namespace {

// Decimal digits only, saturating at the maximum instead of wrapping.
bool parseCount(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (!base::IsDigit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying: after 1844674407370955161 a digit 5 still fits exactly, a 6
        // saturates. A saturated value stays at the maximum, while the remaining characters are
        // still checked to be digits.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            value = std::numeric_limits<std::uint64_t>::max();
        } else {
            value = value * 10 + digit;
        }
    }
    return true;
}

}  // namespace

RangePlan PlanRanges(std::string_view range, std::uint64_t size) {
    RangePlan plan;
    range = base::TrimSpaceTab(range);
    const std::size_t equals = range.find('=');
    // A header we cannot even split, or a unit other than bytes, is ignored.
    if (equals == std::string_view::npos ||
        !base::EqualsIgnoreCase(base::TrimSpaceTab(range.substr(0, equals)), "bytes")) {
        return plan;
    }
    std::string_view set = range.substr(equals + 1);
    bool any_range = false;
    std::uint64_t total = 0;
    while (!set.empty()) {
        const std::size_t comma = set.find(',');
        const std::string_view range_text = base::TrimSpaceTab(set.substr(0, comma));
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
            // A suffix longer than the body means all of it: "-500" of 200 bytes gives start 0,
            // length 200.
            piece.length = std::min(suffix, size);
            piece.start = size - piece.length;
        } else {
            std::uint64_t first = 0;
            if (!parseCount(first_text, first)) return {RangeKind::kUnsatisfiable, {}};
            // An open end such as "500-" keeps this maximum and is clipped below; with size 1000
            // it becomes start 500, length 500.
            std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
            if (!last_text.empty()) {
                // Compared before clipping, so a reversed range like "5-3" rejects the whole set,
                // even beside good ranges.
                if (!parseCount(last_text, last) || last < first) return {RangeKind::kUnsatisfiable, {}};
            }
            if (first >= size) continue;  // starts past the end: overlaps nothing
            // The check above ensures size is at least 1, so the subtraction cannot wrap.
            last = std::min(last, size - 1);
            piece = {first, last - first + 1};
        }
        // Saturates, since a wrapped sum could look smaller than size and pass the check after the
        // loop.
        total = total > std::numeric_limits<std::uint64_t>::max() - piece.length
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + piece.length;
        plan.ranges.push_back(piece);
    }
    if (!any_range || plan.ranges.empty()) return {RangeKind::kUnsatisfiable, {}};
    // Repeats count in full: "0-99,0-99" of 100 bytes totals 200 and falls back to the whole body,
    // while "0-49,50-99" totals exactly 100 and stays partial.
    if (total > size) return {};
    plan.kind = RangeKind::kPartial;
    return plan;
}

std::string RandomBoundary() {
    // Seeded once per thread from two device values, so later calls need neither a lock nor the
    // device.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
        std::string boundary;
    boundary.reserve(32);
    for (int half = 0; half < 2; ++half) {
        std::uint64_t bits = generator();
        // Each 64-bit draw gives 16 digits, lowest four bits first, so two draws fill the 32
        // characters.
        for (int i = 0; i < 16; ++i, bits >>= 4) boundary.push_back(base::kHexLower[bits & 0xF]);
    }
    return boundary;
}

}  // namespace web
