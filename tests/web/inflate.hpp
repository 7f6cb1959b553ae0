// Decompression for tests: checks that a compressed answer is one complete
// stream of exactly the expected wrapper (gzip or zlib) and gives its bytes.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "web/zlib_codec.hpp"

namespace testinflate {

// nullopt unless `data` is exactly one complete stream in the coding's wrapper
// with nothing after it.
inline std::optional<std::string> Inflate(web::Coding coding, std::string_view data) {
    z_stream stream{};
    // 15 + 16 accepts only a gzip wrapper, 15 only a zlib wrapper.
    const int window_bits = coding == web::Coding::kGzip ? 15 + 16 : 15;
    if (inflateInit2(&stream, window_bits) != Z_OK) return std::nullopt;
    std::string out;
    char chunk[4096];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;  // truncated input
    }
    const bool complete = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!complete) return std::nullopt;
    return out;
}

}  // namespace testinflate
