// Loading configuration files into the current store and the framework
// settings. Start-up only, on the main thread.
#pragma once

#include <string>

#include "base/result.hpp"
#include "settings/framework.hpp"
#include "settings/ini.hpp"

namespace settings {

// Reads and parses the INI file; on success makes it the current store, applies
// the framework settings from it and runs the after-load hook. Fails with
// "the target config file: <path> don't exist" for a missing path, else with
// the reader's error text.
// An observer, when given, is told about every line read (see ini.hpp).
base::Status Load(const std::string& path, IniObserver* observer = nullptr);

// The default search: "conf/app.conf" (or "conf/<QUORVANE_CONF_VARIANT>.app.conf")
// under the working directory, then under the executable's directory. Nothing
// present: ok and nothing changes. A present file that fails: its error.
base::Status LoadDefaultSearch();

// The file the default search would load; "" when none is present.
base::Result<std::string> DefaultSearchPath();

// Set and non-empty, "<value>.app.conf" is searched instead of "app.conf".
inline constexpr const char* kConfVariantEnv = "QUORVANE_CONF_VARIANT";

// Start-up: LoadDefaultSearch(); a failure writes its text and a line feed to
// standard error and exits with status 1.
void LoadDefaultSearchOrExit();

// Whether a configuration file counts as present: only a status query that
// says it does not exist makes it absent; any other failure counts as present,
// so that loading it reports the real reason.
bool ConfigPresent(const std::string& path);

// Start-up: a failed status writes its text and a line feed to standard error
// and exits the process with status 1; an ok status does nothing.
void ExitOnError(const base::Status& status);

// Called after every successful load with the freshly applied settings; the web
// layer uses it to rebuild the logger's sinks (settings must not depend on logging).
using AfterLoadHook = void (*)(const FrameworkSettings&);
void SetAfterLoadHook(AfterLoadHook hook);

}  // namespace settings
