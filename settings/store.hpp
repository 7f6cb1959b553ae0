// The configuration store: sections of lower-cased keys with string values
// read from one INI file. Every lookup tries the section named after the run
// mode first, then the default section. One current store per process; a
// successful load replaces it whole. Lookups take a shared lock and may run
// from any thread; loading happens during start-up only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace settings {

// section -> key -> value; names stored lower-cased, values as written.
using Sections = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

class Store {
public:
    Store() = default;
    explicit Store(Sections sections);

    // "" for a missing key and for an empty value alike.
    std::string Get(std::string_view key) const;
    std::string Get(std::string_view key, std::string_view fallback) const;  // fallback when ""
    std::vector<std::string> GetList(std::string_view key) const;            // split at ";"
    base::Result<std::int64_t> GetInt(std::string_view key) const;
    std::int64_t GetInt(std::string_view key, std::int64_t fallback) const;
    base::Result<bool> GetBool(std::string_view key) const;
    bool GetBool(std::string_view key, bool fallback) const;

    const Sections& sections() const { return sections_; }

private:
    Sections sections_;
};

// The process's current store (empty before the first successful load).
const Store& CurrentStore();

}  // namespace settings
