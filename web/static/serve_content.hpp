// Serving one in-memory file body over HTTP the way clients and caches expect:
// Last-Modified, conditional requests, byte ranges (one range as 206 with
// Content-Range, several as multipart/byteranges, none satisfiable as 416),
// Accept-Ranges, and a Content-Type from the media-type registry or sniffed
// from the content. Touches only the request's own context and state that is
// fixed once serving starts (the registry).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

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
