#include "base/init.hpp"

#include "settings/config.hpp"

namespace base {

void LoadConfigAt(const std::string& path) {
    // Absent is normal (the default search may have supplied everything);
    // present but broken must stop start-up before anything serves.
    if (!settings::ConfigPresent(path)) return;
    settings::ExitOnError(settings::Load(path));
}

void LoadConfig() { LoadConfigAt(kConfigPath); }

}  // namespace base
