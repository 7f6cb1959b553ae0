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

// Reads and parses the file at `path`, its includes relative to its own
// directory. Errors: `open <path>: <reason>`, `read <path>: <reason>`, the
// read-content error of a rejected line, or `include cycle: <path> includes itself`.
base::Result<Sections> ParseIniFile(const std::string& path);

// Parses `text` as if it were the content of the file at `path` (used to
// resolve relative includes; the file itself is not read).
base::Result<Sections> ParseIniText(std::string_view text, const std::string& path);

// The environment expansion applied to every value: only a whole value of the
// form "${NAME}" or "${NAME||fallback}" is replaced.
std::string ExpandEnv(std::string_view value);

}  // namespace settings
