// The application: framework initialisation and the run operation.
// Everything here is written during start-up on the main thread and only read
// once serving starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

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

// The administration server, when the program installs one: `start` opens it
// among the start hooks when EnableAdmin is on (an error stops start-up as a
// listen failure of the main port does) and `stop` ends it after serving
// ends, on every way out of Run. Set before Run.
struct AdminHooks {
    std::function<base::Status()> start;
    std::function<void()> stop;
};
void InstallAdmin(AdminHooks hooks);


}  // namespace web
