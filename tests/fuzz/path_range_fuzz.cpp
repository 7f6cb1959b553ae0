// Path cleaning, URL path decoding, the directory redirect's Location and the
// Range plan on arbitrary bytes. The input is a size selector, a Range value
// up to the first line feed, then a path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "web/http/target.hpp"
#include "web/static/ranges.hpp"
#include "web/static/static_files.hpp"

namespace {

// Walks a cleaned path segment by segment. `rooted` says whether the result must begin with a
// slash. "/" and "." return early because they are the two results that would break the rules
// below: the root ends in a slash, and "." is itself a dot segment.
void checkCleanShape(std::string_view clean, bool rooted) {
    fuzz::Check(!clean.empty(), "cleaned path is empty");
    if (rooted) fuzz::Check(clean.front() == '/', "rooted path lost its root");
    if (clean == "/" || clean == ".") return;
    fuzz::Check(clean.back() != '/', "cleaned path keeps a trailing slash");
    fuzz::Check(clean.find("//") == std::string_view::npos, "cleaned path keeps a double slash");
    std::string_view rest = clean;
    if (rest.front() == '/') rest.remove_prefix(1);
    // True while only ".." segments have been seen. For an unrooted "../../a" it survives both
    // ".." and drops at "a", so "a/.." would fail. A rooted path starts with it false, and any
    // ".." fails there.
    bool leading_dots = !rooted && clean.front() != '/';  // a relative path keeps the ".." it cannot resolve
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        fuzz::Check(segment != ".", "cleaned path keeps a . segment");
        if (segment == "..") {
            fuzz::Check(leading_dots, "cleaned path keeps a .. it could resolve");
        } else {
            leading_dots = false;
        }
        // The last segment has no slash after it, so the whole rest is dropped and the loop ends.
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
}

void checkPaths(std::string_view path) {
    std::string clean;
    std::string again;
    for (const bool rooted : {true, false}) {
        base::CleanPath(path, rooted, clean);
        // An input with a leading slash must stay rooted even when cleaned as relative.
        checkCleanShape(clean, rooted || path.starts_with('/'));
        base::CleanPath(clean, rooted, again);
        fuzz::Check(again == clean, "cleaning is not idempotent");
    }
    web::CleanPath(path, again);
    // Leaves the rooted form in `clean`, which the prefix check further down depends on.
    base::CleanPath(path, true, clean);
    fuzz::Check(again == clean, "the static step cleans paths differently");

    std::string decoded;
    std::size_t escapes = 0;
    bool well_formed = true;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') continue;
        ++escapes;
        // The length test comes first so that neither digit is read past the end: "%4" has i + 2
        // == 2 == size and is malformed, while "%41" passes.
        if (i + 2 >= path.size() || base::HexValue(path[i + 1]) < 0 || base::HexValue(path[i + 2]) < 0) {
            well_formed = false;
            break;
        }
        // Steps over both digits, so "%2541" counts as one escape and the decoded percent sign is
        // not read again.
        i += 2;
    }
    const bool decodes = web::DecodePath(path, decoded);
    fuzz::Check(decodes == well_formed, "DecodePath disagrees on what is a valid escape");
    // Each escape turns three bytes into one: "a%20b" has 5 bytes and one escape, and must decode
    // to 3.
    if (decodes) fuzz::Check(decoded.size() == path.size() - 2 * escapes, "decoded size is off");

    if (const auto under = web::PathUnderPrefix(clean, "/static")) {
        // The prefix must end at a segment boundary: "/staticfoo" may not yield "foo".
        fuzz::Check(under->empty() || under->front() == '/', "the rest under a prefix starts mid-segment");
    }

    const std::size_t question = path.find('?');
    const std::string location = web::DirectoryRedirectLocation(path.substr(0, question),
                                                                 question == std::string_view::npos
                                                                     ? std::string_view()
                                                                     : path.substr(question + 1));
    fuzz::Check(location.starts_with('/'), "redirect does not start with /");
    // Browsers read "//host" and "/\host" as another host, so the second byte matters as much as
    // the first.
    fuzz::Check(location.size() == 1 || (location[1] != '/' && location[1] != '\\'),
                "redirect could point at another host");
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        fuzz::Check(byte > 0x20 && byte < 0x7f, "redirect carries a byte a header cannot");
    }
}

void checkRanges(std::string_view range, std::uint64_t size) {
    const web::RangePlan plan = web::PlanRanges(range, size);
    if (plan.kind != web::RangeKind::kPartial) {
        fuzz::Check(plan.ranges.empty(), "ranges without a partial answer");
        return;
    }
    fuzz::Check(!plan.ranges.empty(), "partial answer without ranges");
    std::uint64_t total = 0;
    for (const web::ByteRange& r : plan.ranges) {
        fuzz::Check(r.length > 0, "empty range");
        // The start is compared first so that size - r.start cannot wrap; r.start + r.length
        // could, for sizes near the 64-bit limit.
        fuzz::Check(r.start < size && r.length <= size - r.start, "range outside the body");
        // Overlaps count every time: a 10-byte body asked for twice in full totals 20 and fails.
        total += r.length;
        fuzz::Check(total <= size, "ranges ask for more than the body");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes bytes(data, size);
    std::uint64_t body_size = 0;
    // The low two bits pick how many bytes the size takes: none, one, two or eight. The reads
    // below must keep their order, since it is the input format and saved inputs would otherwise
    // mean something else.
    switch (bytes.Byte() & 3) {
        case 0: body_size = 0; break;
        case 1: body_size = bytes.Byte(); break;
        case 2: body_size = bytes.Take<std::uint16_t>(); break;
        default: body_size = bytes.Take<std::uint64_t>(); break;
    }
    const std::string range(bytes.Until('\n'));
    const std::string path(bytes.rest());
    checkRanges(range, body_size);
    checkPaths(path);
    return 0;
}
