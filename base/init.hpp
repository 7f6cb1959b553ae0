// Loads the configuration file at the service's fixed path into the store.
// A missing file is passed over in silence; a present file that cannot be read
// or parsed stops the process with its error text on standard error.
#pragma once

#include <string>

namespace base {

inline constexpr const char* kConfigPath = "/data/repo/quorvane/src/config/app.conf";

void LoadConfig();  // LoadConfigAt(kConfigPath)
void LoadConfigAt(const std::string& path);

}  // namespace base
