// Conditional requests (RFC 7232: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since) and the If-Range check of byte ranges:
// pure functions over header values and the representation's validators, so
// they can be tested without a server. Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace web {

// Header values as received; "" means the header is absent.
struct ConditionalRequest {
    std::string_view method;
    std::string_view if_match;
    std::string_view if_unmodified_since;
    std::string_view if_none_match;
    std::string_view if_modified_since;
};

enum class Precondition { kProceed, kNotModified, kFailed };  // 200/206, 304, 412

// Evaluates the preconditions in the order RFC 7232 prescribes. `etag` is the
// representation's entity tag ("" when it has none); `modified` its
// modification time in Unix seconds (nullopt when unknown: the date
// conditions are then ignored).
Precondition EvaluatePreconditions(const ConditionalRequest& request, std::string_view etag,
                                   std::optional<std::int64_t> modified);

// Whether a Range may be honoured under the request's If-Range value: true
// when If-Range is absent, or names exactly this representation (a strong
// entity tag equal to `etag`, or a date equal to `modified`).
bool IfRangeAllows(std::string_view if_range, std::string_view etag, std::optional<std::int64_t> modified);

}  // namespace web
