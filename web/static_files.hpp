// The static step: GET and HEAD requests for files under the configured URL
// prefixes (and favicon.ico / robots.txt) are answered from the file system.
// The content cache behind it is shared by all requests under its own
// reader/writer lock.
#pragma once

#include "web/context.hpp"

namespace web {

// True when the step answered the request (the response has started);
// false leaves the request untouched for route lookup.
bool ServeStatic(Context& ctx);

}  // namespace web
