// zlib, in one place: gzip and zlib-wrapped deflate compression of answers,
// and the bounded gzip decoding of request bodies. Each thread keeps its own
// compressor state, reused between answers; decoding keeps no state. Safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// The content codings answers can be compressed with.
enum class Coding { kNone, kGzip, kDeflate };

std::string_view CodingName(Coding coding);  // "", "gzip", "deflate"

// Compresses `input` completely (trailer written) into `out`, replacing its
// contents. False on a compressor failure.
bool Compress(Coding coding, int level, std::string_view input, std::string& out);

// Outcome of decoding a gzip-coded body.
enum class GunzipOutcome {
    kComplete,   // every member decoded; `out` holds all of it
    kNotGzip,    // the bytes do not start a gzip stream; `out` is empty
    kReadError,  // corrupt or cut-off stream; `out` holds what decoded before the fault
    kTooLarge,   // the decoded size passed `limit`; `out` holds the first `limit` bytes
};

// Decodes the gzip stream in `input` (concatenated members allowed), never
// producing more than `limit` bytes.
GunzipOutcome Gunzip(std::string_view input, std::size_t limit, std::string& out);

}  // namespace web
