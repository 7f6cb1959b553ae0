// The application: framework initialisation and the run operation.
// Everything here is written during start-up on the main thread and only read
// once serving starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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


}  // namespace web
