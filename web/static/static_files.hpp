// The static step: GET and HEAD requests for files under the configured URL
// prefixes (and favicon.ico / robots.txt) are answered from the file system.
// The content cache behind it is shared by all requests under its own
// reader/writer lock; everything else it reads (settings, the media-type
// registry) is fixed once serving starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

// Start hook, run once before serving: loads the built-in media-type table
// into the registry and creates the content cache.
void RegisterMediaTypes();

// True when the step answered the request (the response has started);
// false leaves the request untouched for route lookup.
bool ServeStatic(Context& ctx);

// ---- the step's decisions, exposed for tests ---------------------------------

// Writes the cleaned form of a decoded URL path into `out`: one "/" between
// segments, "." segments dropped, ".." removing the segment before it but
// never going above the root, no trailing "/" (the root stays "/").
void CleanPath(std::string_view path, std::string& out);

// The rest of a cleaned path after `prefix` ("" or beginning with "/") when
// the path lies under it: equal to it, or going on with "/". Trailing "/" of
// the prefix are ignored, so the prefix "/" holds every path.
std::optional<std::string_view> PathUnderPrefix(std::string_view clean, std::string_view prefix);

// The Location of the redirect from a directory to its slash-terminated form:
// the raw path with "/" appended, then "?" and the raw query when there is
// one. Control characters, spaces and bytes outside ASCII are percent-encoded,
// and a leading run of "/" and "\" becomes a single "/", so the value can
// neither split the header nor point at another host.
std::string DirectoryRedirectLocation(std::string_view raw_path, std::string_view raw_query);

}  // namespace web
