// Request input preparation and the merged form: the body copy (with gzip
// decoding under a firm size bound), urlencoded and multipart parsing. Runs on
// the request's own task and touches only that request's context.
#pragma once

#include "web/context.hpp"

namespace web {

// Dispatch's preparation for accepted methods other than GET and HEAD.
// Failures are ignored: whatever the form holds afterwards is what readers see.
void PrepareInput(Context& ctx);

// Builds ctx.input.form from the query (and the body where it applies) once per request.
void EnsureForm(Context& ctx);

// Removes the request's temporary files; called by dispatch when the request ends.
void CleanupInput(Context& ctx);

}  // namespace web
