// Response compression: the settings read once at the start of serving, the
// content-coding choice from Accept-Encoding, and gzip/zlib compression with
// per-thread reused compressor state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "web/context.hpp"

namespace web {

enum class Coding { kNone, kGzip, kDeflate };

std::string_view CodingName(Coding coding);  // "", "gzip", "deflate"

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

// Compresses `input` completely (trailer written) into `out`, replacing its
// contents. False on a compressor failure.
bool Compress(Coding coding, int level, std::string_view input, std::string& out);

}  // namespace web
