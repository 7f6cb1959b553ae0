// Content sniffing: a media type for content whose name says nothing, judged
// from its first bytes. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace web {

inline constexpr std::size_t kSniffLength = 512;

// Judged from at most the first kSniffLength bytes of `content`: markup,
// documents, images and archives by their signatures, "text/plain;
// charset=utf-8" for UTF-8 text without control bytes, else
// "application/octet-stream". Never empty.
std::string_view DetectContentType(std::string_view content);

}  // namespace web
