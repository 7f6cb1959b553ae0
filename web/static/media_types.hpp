// The built-in table from file extension to media type that the media-type
// registry is loaded from at start-up. The table is constant data generated
// from Debian's media-types list (scripts/gen-media-types.sh); it is safe to
// read from any thread.
#pragma once

#include <span>
#include <string_view>

namespace web {

struct MediaTypePair {
    std::string_view extension;  // with its leading ".", lower case
    std::string_view type;       // as listed: no parameters, lower case
};

// Sorted by extension in byte order, each extension once.
std::span<const MediaTypePair> BuiltinMediaTypes();

}  // namespace web
