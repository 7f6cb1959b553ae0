/*
 * Decides how an HTTP request's conditional headers apply to one representation, given its entity
 * tag and modification time. EvaluatePreconditions checks the If-Match side before the
 * If-None-Match side, and on each a non-blank tag header displaces its date header. IfRangeAllows
 * separately decides whether an If-Range value still fits the representation. Both read tags
 * through scanEntityTag, and no state is kept between calls.
 */
#include "web/static/conditional.hpp"

#include <cstddef>

#include "base/text.hpp"
#include "web/http/date.hpp"

namespace web {
namespace {

// `opaque` points into the scanned text, which must outlive the tag.
struct EntityTag {
    std::string_view opaque;  // with its quotes
    bool weak = false;
};

// One entity-tag at the start of `text`, consumed; false when malformed.
bool scanEntityTag(std::string_view& text, EntityTag& tag) {
    std::string_view rest = text;
    tag.weak = rest.starts_with("W/");
    if (tag.weak) rest.remove_prefix(2);
    if (rest.empty() || rest.front() != '"') return false;
    std::size_t end = 1;
    for (; end < rest.size(); ++end) {
        const auto c = static_cast<unsigned char>(rest[end]);
        if (c == '"') break;
        if (c < 0x21 || c == 0x7F) return false;  // etagc: visible characters and obs-text only
    }
    if (end == rest.size()) return false;
    tag.opaque = rest.substr(0, end + 1);
    // The caller's view advances only on success: W/"a", "b" leaves , "b" behind.
    text = rest.substr(end + 1);
    return true;
}

std::optional<EntityTag> parseOwnTag(std::string_view etag) {
    EntityTag tag;
    // The whole string must be a single tag; anything after it makes the tag unusable.
    if (etag.empty() || !scanEntityTag(etag, tag) || !etag.empty()) return std::nullopt;
    return tag;
}

// Whether the If-Match / If-None-Match list names the representation. "*"
// matches any existing representation, and this one exists.
bool listMatches(std::string_view list, std::string_view etag, bool strong) {
    list = base::TrimSpaceTab(list);
    if (list == "*") return true;
    const std::optional<EntityTag> own = parseOwnTag(etag);
    while (!list.empty()) {
        if (list.front() == ',' || list.front() == ' ' || list.front() == '\t') {
            list.remove_prefix(1);
            continue;
        }
        EntityTag tag;
        // A match found earlier in the list has already returned true by now.
        if (!scanEntityTag(list, tag)) return false;  // a malformed list names nothing
        // W/"a" against "a" matches in the weak comparison but not in the strong one. Without a
        // usable own tag, only "*" can match.
        if (own && tag.opaque == own->opaque && (!strong || (!tag.weak && !own->weak))) return true;
    }
    return false;
}

}  // namespace

Precondition EvaluatePreconditions(const ConditionalRequest& request, std::string_view etag,
                                   std::optional<std::int64_t> modified) {
    const bool get_or_head = request.method == "GET" || request.method == "HEAD";
    if (!base::TrimSpaceTab(request.if_match).empty()) {
        if (!listMatches(request.if_match, etag, /*strong=*/true)) return Precondition::kFailed;
    } else if (!request.if_unmodified_since.empty() && modified) {
        // An unreadable date is ignored, as if the header were absent.
        const auto date = ParseHttpDate(request.if_unmodified_since);
        // Equal times pass; only a later modification fails.
        if (date && *modified > *date) return Precondition::kFailed;
    }
    if (!base::TrimSpaceTab(request.if_none_match).empty()) {
        if (listMatches(request.if_none_match, etag, /*strong=*/false)) {
            return get_or_head ? Precondition::kNotModified : Precondition::kFailed;
        }
    } else if (!request.if_modified_since.empty() && get_or_head && modified) {
        const auto date = ParseHttpDate(request.if_modified_since);
        // Equal times count as not modified here.
        if (date && *modified <= *date) return Precondition::kNotModified;
    }
    return Precondition::kProceed;
}

bool IfRangeAllows(std::string_view if_range, std::string_view etag, std::optional<std::int64_t> modified) {
    if_range = base::TrimSpaceTab(if_range);
    if (if_range.empty()) return true;
    if (if_range.front() == '"' || if_range.starts_with("W/")) {
        EntityTag tag;
        std::string_view rest = if_range;
        const std::optional<EntityTag> own = parseOwnTag(etag);
        // Needs one whole tag, strong on both sides.
        return scanEntityTag(rest, tag) && rest.empty() && own && !tag.weak && !own->weak &&
               tag.opaque == own->opaque;
    }
    const auto date = ParseHttpDate(if_range);
    // The date must be equal, so even one later than the modification time is refused, as is a
    // missing time or an unreadable date.
    return date && modified && *date == *modified;
}

}  // namespace web
