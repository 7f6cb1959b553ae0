// A reader for the flat JSON objects that configure sinks: one object whose
// members are looked up by key without regard to letter case (the last
// matching member wins). Values of keys a sink does not ask for may be any
// JSON value and are skipped. A plain value type; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace logging {

class JsonSettings {
public:
    // Fails with a text naming what is wrong and the byte offset where.
    static base::Result<JsonSettings> Parse(std::string_view text);

    // Each leaves `out` unchanged when the key is absent or null, and fails
    // when the value has another type.
    base::Status GetInt(std::string_view key, std::int64_t& out) const;
    base::Status GetBool(std::string_view key, bool& out) const;
    base::Status GetString(std::string_view key, std::string& out) const;

    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    struct Member {
        std::string key;
        Kind kind = Kind::kNull;
        std::string text;  // decoded string, or the number as written
        bool flag = false;
    };

private:
    const Member* find(std::string_view key) const;
    std::vector<Member> members_;
};

}  // namespace logging
