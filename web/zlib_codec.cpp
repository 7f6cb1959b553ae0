#include "web/zlib_codec.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace web {
namespace {

// One compressor per coding per thread, reset between uses: a response needs
// no fresh compressor state, and nothing is shared between threads.
class ThreadCompressor {
public:
    explicit ThreadCompressor(int window_bits) : window_bits_(window_bits) {}
    ThreadCompressor(const ThreadCompressor&) = delete;
    ThreadCompressor& operator=(const ThreadCompressor&) = delete;
    ~ThreadCompressor() { discard(); }

    bool Run(int level, std::string_view input, std::string& out) {
        if (!prepare(level)) {
            discard();
            return false;
        }
        if (input.size() > UINT_MAX) return false;
        const uLong bound = deflateBound(&stream_, static_cast<uLong>(input.size()));
        if (bound > UINT_MAX) return false;
        out.resize(bound);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        const int rc = deflate(&stream_, Z_FINISH);
        if (rc != Z_STREAM_END) {
            discard();
            out.clear();
            return false;
        }
        out.resize(stream_.total_out);
        return true;
    }

private:
    // Leaves no half-finished stream behind for the next response: the next
    // use starts from a fresh compressor.
    void discard() {
        if (ready_) deflateEnd(&stream_);
        ready_ = false;
    }

    bool prepare(int level) {
        if (!ready_) {
            stream_ = z_stream{};
            if (deflateInit2(&stream_, level, Z_DEFLATED, window_bits_, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
            ready_ = true;
            level_ = level;
            return true;
        }
        if (deflateReset(&stream_) != Z_OK) return false;
        if (level != level_) {
            // Right after a reset nothing is pending, so changing the level is clean.
            if (deflateParams(&stream_, level, Z_DEFAULT_STRATEGY) != Z_OK) return false;
            level_ = level;
        }
        return true;
    }

    z_stream stream_{};
    int window_bits_;
    int level_ = 0;
    bool ready_ = false;
};

}  // namespace

std::string_view CodingName(Coding coding) {
    switch (coding) {
        case Coding::kGzip:
            return "gzip";
        case Coding::kDeflate:
            return "deflate";
        case Coding::kNone:
            break;
    }
    return "";
}

bool Compress(Coding coding, int level, std::string_view input, std::string& out) {
    // windowBits 15 + 16 writes a gzip wrapper; plain 15 writes a zlib wrapper.
    thread_local ThreadCompressor gzip(15 + 16);
    thread_local ThreadCompressor zlib(15);
    switch (coding) {
        case Coding::kGzip:
            return gzip.Run(level, input, out);
        case Coding::kDeflate:
            return zlib.Run(level, input, out);
        case Coding::kNone:
            break;
    }
    out.assign(input);
    return true;
}

GunzipOutcome Gunzip(std::string_view input, std::size_t limit, std::string& out) {
    out.clear();
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return GunzipOutcome::kReadError;
    gz_header header{};  // null buffers: name, comment and extra field are skipped, not stored
    inflateGetHeader(&stream, &header);

    // zlib counts in 32-bit units; feed large inputs in slices.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    std::size_t consumed = 0;
    bool first_member = true;
    std::optional<GunzipOutcome> outcome;
    unsigned char chunk[16384];
    while (!outcome) {
        if (stream.avail_in == 0 && consumed < input.size()) {
            const std::size_t slice = std::min(kSlice, input.size() - consumed);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
            stream.avail_in = static_cast<uInt>(slice);
            consumed += slice;
        }
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - stream.avail_out;
        if (produced > limit - out.size()) {
            // The firm bound: keep what fits and decode no further.
            out.append(reinterpret_cast<const char*>(chunk), limit - out.size());
            outcome = GunzipOutcome::kTooLarge;
            break;
        }
        out.append(reinterpret_cast<const char*>(chunk), produced);
        if (rc == Z_OK) continue;
        if (rc == Z_STREAM_END) {
            first_member = false;
            if (stream.avail_in == 0 && consumed == input.size()) {
                outcome = GunzipOutcome::kComplete;
            } else if (inflateReset(&stream) != Z_OK) {
                outcome = GunzipOutcome::kReadError;
            }
            // Otherwise another member follows; bytes that are none make a read error.
            continue;
        }
        // Z_BUF_ERROR: the input ended before the stream did; anything else: corrupt.
        outcome = first_member && header.done != 1 ? GunzipOutcome::kNotGzip : GunzipOutcome::kReadError;
    }
    inflateEnd(&stream);
    if (outcome == GunzipOutcome::kNotGzip) out.clear();
    return *outcome;
}

}  // namespace web
