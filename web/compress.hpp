// Response compression: the settings read once at the start of serving and
// the content-coding choice from Accept-Encoding. The compressors themselves
// live in web/zlib_codec.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "web/context.hpp"
#include "web/zlib_codec.hpp"

namespace web {

struct CompressionSettings {
    std::int64_t min_length = 20;
    int level = 1;
    std::vector<std::string> included_methods = {"GET"};
};

// Start hook: reads gzipMinLength, gzipCompressLevel and includedMethods when
// EnableGzip is on. Start-up only.
void LoadCompressionSettings();
const CompressionSettings& Compression();

// The coding chosen from one Accept-Encoding value (first header line only).
Coding ChooseCoding(std::string_view accept_encoding);

// The coding for this request's answer: none unless the context's compression
// switch is on and the method is among the included ones; else ChooseCoding.
Coding ChooseCodingFor(const Context& ctx);

}  // namespace web
