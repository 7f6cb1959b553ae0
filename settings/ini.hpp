// The INI dialect of the configuration file, read line by line: "[section]"
// headers, "key = value" lines, "#" and ";" comment lines, double-quoted
// values, "${VAR}" / "${VAR||fallback}" environment expansion and
// "include <file>" lines. Pure functions; safe from any thread as long as
// nobody changes the environment meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "settings/store.hpp"

namespace settings {

// A line of a configuration file: the file's path as the reader opened it and
// the line's number, counted from 1.
struct IniPlace {
    std::string file;
    int line = 0;
};

// Told about each key line, and about the line a failed read stopped at, so
// that a checker can name file and line. Reading is the same with or without one.
class IniObserver {
public:
    virtual ~IniObserver() = default;
    // A key line: the section it lands in (lower-cased), the key and the value
    // as written (trimmed), and the value as stored (quotes removed, expanded).
    virtual void OnValue(const IniPlace& place, std::string_view section, std::string_view key,
                         std::string_view written, std::string_view stored) = 0;
    // The read failed at this line: a rejected line, or an include whose file
    // failed. Called for each level of includes, innermost first.
    virtual void OnFailure(const IniPlace& place) = 0;
};

// Reads and parses the file at `path`, its includes relative to its own
// directory. Errors: `open <path>: <reason>`, `read <path>: <reason>`, the
// read-content error of a rejected line, or `include cycle: <path> includes itself`.
base::Result<Sections> ParseIniFile(const std::string& path, IniObserver* observer = nullptr);

// Parses `text` as if it were the content of the file at `path` (used to
// resolve relative includes, and, when that file exists, to find an include
// that leads back to it; the file itself is not read).
base::Result<Sections> ParseIniText(std::string_view text, const std::string& path);

// The environment expansion applied to every value: only a whole value of the
// form "${NAME}" or "${NAME||fallback}" is replaced.
std::string ExpandEnv(std::string_view value);

}  // namespace settings
