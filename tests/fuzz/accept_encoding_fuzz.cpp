// The Accept-Encoding chooser on arbitrary header values: it must not fail,
// must give the same answer for the same value, and may only pick a coding
// the value names (or allows with "*").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.hpp"
#include "web/compress.hpp"
#include "web/zlib_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value = fuzz::Bytes(data, size).rest();
    // A copy of exactly the value, so that a read past its end is caught.
    const std::string copy(value);
    const web::Coding chosen = web::ChooseCoding(copy);
    fuzz::Check(chosen == web::ChooseCoding(copy), "the choice is not stable");
    fuzz::Check(chosen == web::Coding::kNone || chosen == web::Coding::kGzip || chosen == web::Coding::kDeflate,
                "unknown coding");
    if (chosen != web::Coding::kNone) {
        const bool named = value.find(web::CodingName(chosen)) != std::string_view::npos;
        fuzz::Check(named || value.find('*') != std::string_view::npos, "chose a coding the value does not allow");
    }
    return 0;
}
