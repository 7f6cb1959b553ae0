// The application: framework initialisation, the error-handler table and the
// run operation. Everything here is written during start-up on the main
// thread and only read once serving starts.
#pragma once

#include <string_view>

#include "web/context.hpp"

namespace web {

// Framework initialisation: default settings, the default configuration search
// (a present file that fails stops the process with its text on standard
// error), the console logger, the empty error-handler table.
void Init();

// Runs the start hooks, forms the listen address, serves until listening or
// serving fails (or SIGTERM/SIGINT asks for an orderly stop). Returns the
// process's exit status.
int Run();

using ErrorHandler = void (*)(ResponseWriter& response, const Request& request);
// Start-up only.
void RegisterErrorHandler(std::string_view code, ErrorHandler handler);
// Error raising: the handler for `code`, else "503", else "500".
void RaiseError(std::string_view code, Context& ctx);

}  // namespace web
