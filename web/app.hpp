// The application: framework initialisation, the error-handler table and the
// run operation. Everything here is written during start-up on the main
// thread and only read once serving starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

// Framework initialisation: default settings, the hook that rebuilds the
// logger's sinks after every configuration load, the default configuration
// search (a present file that fails stops the process: its text and a line
// feed on standard error, exit status 1), the empty error-handler table.
void Init();

// Runs the start hooks, forms the listen address, serves until listening or
// serving fails (or SIGTERM/SIGINT asks for an orderly stop). Returns the
// process's exit status: 0 after an orderly stop, 1 when the socket cannot be
// opened, serving fails or plain HTTP is switched off.
int Run();

using ErrorHandler = void (*)(ResponseWriter& response, const Request& request);
// Start-up only.
void RegisterErrorHandler(std::string_view code, ErrorHandler handler);
// Whether `code` has an entry in the error-handler table.
bool HasErrorHandler(std::string_view code);
// Enters the framework's default page for each of the codes 401 402 403 404
// 405 417 422 500 501 502 503 504 that has no entry yet. Start-up only.
void RegisterDefaultErrorHandlers();
// Error raising: the handler for `code`, else "503", else "500". The status
// (the found code as a number) is written first, then the handler runs; with
// none of the three in the table the code text becomes the body.
void RaiseError(std::string_view code, Context& ctx);

}  // namespace web
