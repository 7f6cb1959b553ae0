// Vocabulary types shared by every folder: an error is a value that carries
// its exact text, because error texts reach clients unchanged in "m".
// Plain values; no thread safety beyond that of their members.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace base {

struct Error {
    std::string text;  // shown to clients verbatim; may be empty and is still an error
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}
    bool ok() const { return !error_.has_value(); }
    const T& value() const { assert(ok()); return value_; }
    T& value() { assert(ok()); return value_; }
    const Error& error() const { assert(!ok()); return *error_; }

private:
    T value_{};
    std::optional<Error> error_;
};

// For operations that produce nothing but may fail.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}
    bool ok() const { return !error_.has_value(); }
    const Error& error() const { assert(!ok()); return *error_; }

private:
    std::optional<Error> error_;
};

}  // namespace base
