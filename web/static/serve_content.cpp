/*
 * Decides the status, headers and body for one in-memory file. Preconditions come first and may
 * end the answer with 304 or 412; then the content type is settled, and a Range header, if it
 * applies, is turned into a plan that selects 416, 200 or 206. Each path sets its headers before
 * WriteStatus. The caller puts ETag, Content-Encoding and any Content-Type of its own on the
 * response beforehand, because they are read back from there.
 */
#include "web/static/serve_content.hpp"

#include <cstddef>
#include <utility>

#include "base/text.hpp"
#include "web/http/date.hpp"
#include "web/static/conditional.hpp"
#include "web/static/media_registry.hpp"
#include "web/static/ranges.hpp"
#include "web/static/sniff.hpp"

namespace web {
namespace {

std::string decimal(std::uint64_t value) {
    std::string text;
    base::AppendDecimal(text, value);
    return text;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
    std::string text = "bytes ";
    base::AppendDecimal(text, range.start);
    text += '-';
    // The last position is inclusive: start 100, length 50, size 1000 gives "bytes 100-149/1000".
    // The length must be at least 1, which PlanRanges ensures; 0 at start 0 would wrap.
    base::AppendDecimal(text, range.start + range.length - 1);
    text += '/';
    base::AppendDecimal(text, size);
    return text;
}

// Headers that describe a body; an answer without the body must not keep them.
void dropRepresentationHeaders(ResponseWriter& response) {
    response.DelHeader("Content-Type");
    response.DelHeader("Content-Length");
    response.DelHeader("Content-Encoding");
}

}  // namespace

void ServeContent(Context& ctx, std::string_view name, std::optional<std::int64_t> modified,
                  std::shared_ptr<const std::string> content) {
    ResponseWriter& response = ctx.response;
    const Request& request = ctx.request;
    const bool head = request.method == "HEAD";
    // An owned copy, used for both the preconditions and If-Range, so it does not depend on the
    // header set that is changed in between.
    const std::string etag(response.Header("ETag"));

    // Set before the preconditions so that 304 and 412 answers carry it too;
    // dropRepresentationHeaders leaves it in place.
    if (modified) response.SetHeader("Last-Modified", FormatHttpDate(*modified));

    const ConditionalRequest conditions{request.method, request.Header("If-Match"), request.Header("If-Unmodified-Since"),
                                        request.Header("If-None-Match"), request.Header("If-Modified-Since")};
    switch (EvaluatePreconditions(conditions, etag, modified)) {
        case Precondition::kProceed:
            break;
        case Precondition::kNotModified:
            dropRepresentationHeaders(response);
            response.WriteStatus(304);
            return;
        case Precondition::kFailed:
            dropRepresentationHeaders(response);
            response.WriteStatus(412);
            return;
    }

    // The pointer must not be null. The view stays valid while `content` or the response it is
    // handed to holds the string.
    const std::string_view whole = *content;
    const std::uint64_t size = whole.size();
    // Kept as a copy because a multipart answer repeats it in each part after the response's own
    // Content-Type has become the multipart one.
    std::string type(response.Header("Content-Type"));
    if (type.empty()) {
        type = TypeByExtension(ExtensionOf(name));
        if (type.empty()) type = DetectContentType(whole);
        response.SetHeader("Content-Type", type);
    }
    response.SetHeader("Accept-Ranges", "bytes");
    // With a Content-Encoding, `content` already holds the encoded bytes, so sizes and ranges
    // below count those.
    const bool encoded = !response.Header("Content-Encoding").empty();

    // Ranges apply to GET only; any other method gets the whole answer.
    RangePlan plan;
    const std::string_view range = request.Header("Range");
    // When If-Range names another version the plan keeps its default, kWhole, and the client gets
    // the complete current body with 200 instead of a slice that does not fit its older copy.
    if (request.method == "GET" && !range.empty() && IfRangeAllows(request.Header("If-Range"), etag, modified)) {
        plan = PlanRanges(range, size);
    }

    switch (plan.kind) {
        case RangeKind::kUnsatisfiable:
            dropRepresentationHeaders(response);
            response.SetHeader("Content-Range", "bytes */" + decimal(size));
            response.WriteStatus(416);
            return;
        case RangeKind::kWhole:
            // Replaces any length the caller set; the partial answers below do the same with their
            // own sizes.
            if (!encoded) response.SetHeader("Content-Length", decimal(size));
            response.WriteStatus(200);
            if (!head) response.SetSharedBody(std::move(content), 0, whole.size());
            return;
        case RangeKind::kPartial:
            break;
    }

    if (plan.ranges.size() == 1) {
        const ByteRange& piece = plan.ranges.front();
        response.SetHeader("Content-Range", contentRange(piece, size));
        if (!encoded) response.SetHeader("Content-Length", decimal(piece.length));
        response.WriteStatus(206);
        response.SetSharedBody(std::move(content), static_cast<std::size_t>(piece.start),
                               static_cast<std::size_t>(piece.length));
        return;
    }

    // Several ranges: a multipart/byteranges body. It is assembled per answer;
    // the shared content itself is never modified.
    const std::string boundary = RandomBoundary();
    std::string& body = response.body();
    body.clear();
    for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
        const ByteRange& piece = plan.ranges[i];
        // The line break before a delimiter belongs to the delimiter, not to the preceding part's
        // data, so the first part has none.
        if (i > 0) body += "\r\n";
        body += "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + contentRange(piece, size) +
                "\r\n\r\n";
        body.append(whole.substr(static_cast<std::size_t>(piece.start), static_cast<std::size_t>(piece.length)));
    }
    body += "\r\n--" + boundary + "--\r\n";
    response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    // Counts the delimiters and part headers as well as the slices, so it is taken once the body
    // is complete.
    if (!encoded) response.SetHeader("Content-Length", decimal(body.size()));
    response.WriteStatus(206);
}

}  // namespace web
