// The media-type registry: which Content-Type a file name's extension stands
// for. It is written once during start-up and read without a lock by request
// threads afterwards.
#pragma once

#include <span>
#include <string_view>

#include "web/static/media_types.hpp"

namespace web {

// Start-up only. Later pairs replace earlier ones with the same extension. A
// "text/" type that names no charset is stored with "; charset=utf-8".
void LoadMediaTypes(std::span<const MediaTypePair> pairs);

// The registered type for an extension such as ".css" (letter case ignored),
// or "" when unknown or before anything was loaded.
std::string_view TypeByExtension(std::string_view extension);

// The extension of the last path segment of `name`, from its last "."
// ("static/app.min.css" -> ".css"); "" when that segment has no ".".
std::string_view ExtensionOf(std::string_view name);

}  // namespace web
