// What the fuzz targets share: a check that stops the run with a message when
// an invariant breaks (libFuzzer then keeps the input), and a cursor that
// takes typed pieces off the front of the input bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fuzz {

// abort() rather than assert: the check must hold in every build type.
inline void Check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size)
        : rest_(data == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size)) {}

    bool empty() const { return rest_.empty(); }
    std::string_view rest() const { return rest_; }

    // One byte; 0 once the input is used up.
    std::uint8_t Byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }

    // Up to sizeof(T) bytes, little end first; missing bytes read as zero.
    template <class T>
    T Take() {
        unsigned char raw[sizeof(T)] = {};
        const std::size_t n = rest_.size() < sizeof(T) ? rest_.size() : sizeof(T);
        std::memcpy(raw, rest_.data(), n);
        rest_.remove_prefix(n);
        T value;
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }

    // The text up to the first `separator` (which is dropped), or all the rest.
    std::string_view Until(char separator) {
        const std::size_t at = rest_.find(separator);
        const std::string_view piece = rest_.substr(0, at);
        rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
        return piece;
    }

private:
    std::string_view rest_;
};

}  // namespace fuzz
