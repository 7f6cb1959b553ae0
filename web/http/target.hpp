// The request target of a request line, taken apart: path, raw path, query
// and (for an absolute-form target) the host. Pure functions on the request's
// strings; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

// Fills path, raw_path, raw_query, has_query (and host for an absolute-form
// target) from `request.target`. False for a target the server refuses with
// 400: one that is neither "*", nor begins with "/", nor is absolute-form
// ("scheme://authority/path"), or whose path holds a malformed escape.
bool ParseRequestTarget(Request& request);

// Percent-decodes a URL path into `out`; false on "%" not followed by two hex digits.
bool DecodePath(std::string_view raw, std::string& out);

}  // namespace web
