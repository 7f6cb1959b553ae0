// The configuration check: reads configuration files exactly as the service
// does (same dialect, same lookups, same order of files) and reports what the
// service itself would pass over without a word, each finding with its file
// and line. Errors are what makes the service stop, serve somewhere else or
// fail every request; warnings are what it would ignore or read differently
// from how it looks. Start-up of the check tool only: it loads into the
// process-wide store and settings.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

class Store;
struct FrameworkSettings;

enum class Severity { kWarning, kError };

struct Finding {
    Severity severity = Severity::kError;
    std::string file;  // "" when the finding concerns no file
    int line = 0;      // 0 when it concerns the file as a whole
    std::string text;
    bool operator==(const Finding&) const = default;
};

struct CheckOptions {
    // The sink kinds the logger knows, for the names in LogOutputs.
    std::vector<std::string> sink_kinds;
    // Values other folders parse (their parsers live above this one), by
    // lower-cased key: the error text the service would stop with, "" when
    // the value is good. Checked where the value is non-empty.
    std::map<std::string, std::function<std::string(std::string_view)>, std::less<>> parsers;
    // With redisTLS on: why the TLS settings cannot be used as loaded ("" when
    // they can), found the way the service sets them up.
    std::function<std::string(const Store&)> redis_tls;
    // Why the Sentinel settings cannot be used together as loaded ("" when
    // they can, or are unset), found the way the service reads them.
    std::function<std::string(const Store&)> redis_sentinel;
    // With EnableHTTPS on: why the certificate, key or client CA files
    // cannot be used ("" when they can), found the way the service loads them.
    std::function<std::string(const FrameworkSettings&)> https;
    // Why the service's user could not open the log file at the path given
    // (the one the service names after appname), e.g. "cannot be opened by
    // user quorvane (permission denied)"; "" when it could. Unset: not checked.
    std::function<std::string(const std::string&)> log_file;
};

// Loads `files` in order, as the service loads its default-search file and
// then its fixed-path file, and checks each line, then the values the service
// reads from the last one. Stops at the first file that cannot be read.
std::vector<Finding> CheckConfigFiles(const std::vector<std::string>& files, const CheckOptions& options);

// "file:line: error: text", "file: warning: text" without a line, the bare
// severity and text without a file.
std::string FormatFinding(const Finding& finding);

// Known keys for a misspelt one: the known key nearest to `key` (letter case
// ignored, a swap of two neighbours counting as one edit), or "" when none is
// near enough to be a likely misspelling.
std::string NearestKnownKey(const std::string& key);

}  // namespace settings
