// Serving one in-memory file body over HTTP the way clients and caches expect:
// Last-Modified, conditional requests (RFC 7232: If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since), byte ranges
// (RFC 7233: one range as 206 with Content-Range, several as
// multipart/byteranges, none satisfiable as 416), Accept-Ranges, and a
// Content-Type from the media-type registry or sniffed from the content.
//
// The pieces that decide an outcome are pure functions over header values so
// they can be tested without a server. The media-type registry is written once
// during start-up and read without a lock afterwards; everything else is
// stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"
#include "web/media_types.hpp"

namespace web {

// ---- media-type registry ---------------------------------------------------

// Start-up only. Later pairs replace earlier ones with the same extension. A
// "text/" type that names no charset is stored with "; charset=utf-8".
void LoadMediaTypes(std::span<const MediaTypePair> pairs);
// The registered type for an extension such as ".css" (letter case ignored),
// or "" when unknown or before anything was loaded.
std::string_view TypeByExtension(std::string_view extension);
// The extension of the last path segment of `name`, from its last "."
// ("static/app.min.css" -> ".css"); "" when that segment has no ".".
std::string_view ExtensionOf(std::string_view name);

// ---- content sniffing -------------------------------------------------------

inline constexpr std::size_t kSniffLength = 512;
// A media type for content whose name says nothing, judged from at most its
// first kSniffLength bytes: markup, documents, images and archives by their
// signatures, "text/plain; charset=utf-8" for UTF-8 text without control
// bytes, else "application/octet-stream". Never empty.
std::string_view DetectContentType(std::string_view content);

// ---- HTTP dates --------------------------------------------------------------

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::int64_t unix_seconds);
// Accepts the three forms a recipient must accept (IMF-fixdate, RFC 850 and
// asctime); nullopt for anything else. `now` resolves RFC 850's two-digit year.
std::optional<std::int64_t> ParseHttpDate(std::string_view text, std::int64_t now);
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// ---- conditional requests --------------------------------------------------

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

// ---- byte ranges -------------------------------------------------------------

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

// ---- serving -----------------------------------------------------------------

// Answers the request with `content` (shared with a cache: each answer refers
// to its own slice and never copies or changes the bytes, except to assemble
// a multipart body). `name` chooses the Content-Type by extension unless the
// response already has one; `modified` (Unix seconds) gives Last-Modified.
// Content-Length is set to the bytes sent unless Content-Encoding is set, in
// which case framing is left to the server. HEAD gets the headers only.
// Always starts the response.
void ServeContent(Context& ctx, std::string_view name, std::optional<std::int64_t> modified,
                  std::shared_ptr<const std::string> content);

}  // namespace web
