// Request input preparation and the merged form: the body copy (with gzip
// decoding under a firm size bound, web/zlib_codec.hpp), urlencoded and
// multipart parsing. Runs on
// the request's own task and touches only that request's context.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"

namespace web {

// A urlencoded body that was not copied is read only up to this size; a longer
// one contributes no values. The text fields of a multipart body share the
// same limit.
inline constexpr std::size_t kFormBodyLimit = 10 * 1024 * 1024;

// Dispatch's preparation for accepted methods other than GET and HEAD.
// Failures are ignored: whatever the form holds afterwards is what readers
// see. False when the request memory budget has no room for the copies the
// body needs; the request must then be refused.
bool PrepareInput(Context& ctx);

// Builds ctx.input.form from the query (and the body where it applies) once per request.
// Allocates nothing when the request has neither a query nor a usable body.
void EnsureForm(Context& ctx);

// Removes the request's temporary files; called by dispatch when the request ends.
void CleanupInput(Context& ctx);

// The values of `key` in `form` (exact, case-sensitive), or nullptr when absent.
const std::vector<std::string>* FindFormValues(const FormValues& form, std::string_view key);

// Appends the application/x-www-form-urlencoded pairs of `text` to `form`:
// split at "&" and ";", empty pieces skipped, key and value at the first "=",
// "+" read as a space, percent escapes decoded; a piece whose key or value
// holds an invalid escape is skipped.
void AddUrlencodedPairs(std::string_view text, FormValues& form);

// Percent-decodes `text` with "+" read as a space. False on an invalid escape.
bool DecodeFormComponent(std::string_view text, std::string& out);

}  // namespace web
