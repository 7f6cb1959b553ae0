/*
 * Finds the configuration file and loads it into the process-wide store and framework settings.
 * DefaultSearchPath tries the working directory and then the executable's, and LoadDefaultSearch
 * passes what it finds to Load. Load swaps in the new store only after a full parse, then applies
 * the settings and calls the after-load hook, so the hook must be set before the first load to see
 * it.
 */
#include "settings/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/text.hpp"
#include "settings/ini.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"

namespace settings {

namespace {

AfterLoadHook g_after_load = nullptr;  // set at start-up, before the first load

base::Result<std::string> workingDirectory() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        // ERANGE only means the buffer was too small, so the loop doubles it; other errors end the
        // search.
        if (errno != ERANGE) return base::Error{"getwd: " + base::ErrnoText(errno)};
        buffer.resize(buffer.size() * 2);
    }
}

base::Result<std::string> executableDirectory() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return base::Error{"readlink /proc/self/exe: " + base::ErrnoText(errno)};
        // readlink cuts a long path short without an error and adds no NUL, so only a result
        // shorter than the buffer is known to be whole.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            const auto slash = path.rfind('/');
            if (slash == std::string::npos) return base::Error{"executable path is not absolute: " + path};
            // Keeps the slash for a program in the root: "/tool" gives "/", "/opt/tool" gives
            // "/opt".
            path.resize(slash == 0 ? 1 : slash);
            return path;
        }
        buffer.resize(buffer.size() * 2);  // possibly cut short: try a larger buffer
    }
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace

bool ConfigPresent(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    // A file that exists but cannot be examined counts as present, so the load reports the cause
    // instead of the search passing over it.
    return errno != ENOENT;
}

base::Status Load(const std::string& path, IniObserver* observer) {
    if (!ConfigPresent(path)) return base::Error{"the target config file: " + path + " don't exist"};
    auto parsed = ParseIniFile(path, observer);
    if (!parsed.ok()) return parsed.error();
    // Reached only after a good parse: a failed load leaves the earlier store and settings in
    // force.
    ReplaceCurrentStore(std::move(parsed.value()));
    ApplyFrameworkSettings(CurrentStore());
    if (g_after_load != nullptr) g_after_load(Framework());
    return {};
}

// A variant "blue" looks for conf/blue.app.conf, with no fall-back to app.conf. An empty string,
// not an error, means neither directory has the file.
base::Result<std::string> DefaultSearchPath() {
    std::string name = "app.conf";
    if (const char* variant = std::getenv(kConfVariantEnv); variant != nullptr && variant[0] != '\0') {
        name = std::string(variant) + ".app.conf";
    }
    const auto working = workingDirectory();
    if (!working.ok()) return working.error();
    const auto executable = executableDirectory();
    if (!executable.ok()) return executable.error();

    for (const std::string& directory : {working.value(), executable.value()}) {
        std::string candidate = joinPath(joinPath(directory, "conf"), name);
        if (ConfigPresent(candidate)) return candidate;
    }
    return std::string();
}

base::Status LoadDefaultSearch() {
    const base::Result<std::string> found = DefaultSearchPath();
    if (!found.ok()) return found.error();
    // No file found counts as success and leaves the settings untouched.
    if (found.value().empty()) return {};
    return Load(found.value());
}

void ExitOnError(const base::Status& status) {
    if (!status.ok()) base::ExitWithText(status.error().text);
}

void LoadDefaultSearchOrExit() { ExitOnError(LoadDefaultSearch()); }

void SetAfterLoadHook(AfterLoadHook hook) { g_after_load = hook; }

void ResetForTest() {
    ReplaceCurrentStore({});
    MutableFramework() = FrameworkSettings{};
    g_after_load = nullptr;
}

}  // namespace settings
