// The configuration store: sections of lower-cased keys with string values
// read from one INI file. Every lookup tries the section named after the run
// mode first, then the default section. One current store per process; a
// successful load replaces its contents whole. Lookups take a shared lock and
// may run from any thread; loading happens during start-up only.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace settings {

// section -> key -> value; names stored lower-cased, values as written.
using Sections = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Lookups use the framework's current run mode (Framework().RunMode): the key
// is first looked up in the section of that name, then in "default". A key may
// name its section itself as "section::key".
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

    // Not guarded: for start-up code and tests, which run while nothing loads.
    const Sections& sections() const { return sections_; }

private:
    friend void ReplaceCurrentStore(Sections sections);

    // The value stored under `key` ("section::key" or a key of "default"),
    // without the run-mode rule; nullptr when absent.
    const std::string* findLocked(std::string_view key) const;
    template <class T, class Parse>
    base::Result<T> typedLookup(std::string_view key, Parse parse) const;

    mutable std::shared_mutex mutex_;  // loading writes, lookups read
    Sections sections_;
};

// The process's current store (empty before the first successful load). The
// same object for the whole life of the process, so a reference stays valid.
const Store& CurrentStore();

// Configuration loads only: swaps the current store's contents under its write lock.
void ReplaceCurrentStore(Sections sections);

// The store's conversions, usable on their own.
// Optional sign and decimal digits within the signed 64-bit range.
base::Result<std::int64_t> ParseInt(std::string_view text);
// The fixed table of true and false words; else `parsing "<text>": invalid syntax`.
base::Result<bool> ParseBool(std::string_view text);

}  // namespace settings
