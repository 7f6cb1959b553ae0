// zlib in one place: answers compressed completely in both wrappers at every
// level on the reused per-thread compressors, and gzip-coded bodies decoded
// within a firm bound.
#include "web/zlib_codec.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/input_cases.hpp"
#include "tests/web/inflate.hpp"

namespace {

using inputtest::Gzip;
using inputtest::Letters;
using web::Coding;

TEST(Compress, ProducesCompleteStreamsAtEveryLevel) {
    std::string input;
    // Each record repeats 26 fixed characters around a changing number, 58,890 bytes in all, so
    // the size check below asks for fewer than 14,722 at every compressing level.
    for (int i = 0; i < 2000; ++i) input += "{\"s\":1,\"m\":\"success\",\"d\":" + std::to_string(i) + "}";
    for (const Coding coding : {Coding::kGzip, Coding::kDeflate}) {
        // Levels change back and forth on the same per-thread compressor.
        for (const int level : {1, 9, 0, 6, 1}) {
            SCOPED_TRACE(std::string(web::CodingName(coding)) + " level " + std::to_string(level));
            // The output string starts non-empty so that a codec which appended rather than
            // replaced would leave a prefix that breaks the round trip.
            std::string out = "stale bytes";
            ASSERT_TRUE(web::Compress(coding, level, input, out));
            const std::optional<std::string> back = testinflate::Inflate(coding, out);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, input);
            // Level 0 stores the bytes without compressing them, and the wrapper makes the result
            // slightly longer than the input, so no size gain can be asked of it.
            if (level != 0) {
                EXPECT_LT(out.size(), input.size() / 4);
            }
        }
    }
}

TEST(Compress, EmptyInputStillGivesAWholeStream) {
    for (const Coding coding : {Coding::kGzip, Coding::kDeflate}) {
        SCOPED_TRACE(web::CodingName(coding));
        std::string out;
        ASSERT_TRUE(web::Compress(coding, 1, "", out));
        // Even with no data a stream has its header, a final block and a checksum.
        EXPECT_FALSE(out.empty());
        // Comparing optionals keeps a failed decode (no value) apart from a successful decode to
        // an empty string.
        EXPECT_EQ(testinflate::Inflate(coding, out), std::optional<std::string>(""));
    }
}

TEST(Compress, GzipAndZlibWrappersDiffer) {
    std::string gzip;
    std::string zlib;
    ASSERT_TRUE(web::Compress(Coding::kGzip, 1, "hello hello hello hello", gzip));
    ASSERT_TRUE(web::Compress(Coding::kDeflate, 1, "hello hello hello hello", zlib));
    ASSERT_GE(gzip.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(gzip[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(gzip[1]), 0x8b);
    ASSERT_GE(zlib.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(zlib[0]) & 0x0f, 8);  // deflate method in the zlib header
    // The first two bytes of a zlib header, read as a big-endian number, must be a multiple of 31:
    // 0x78 0x01 is 30721, or 31 * 991.
    EXPECT_EQ(((static_cast<unsigned>(static_cast<unsigned char>(zlib[0])) << 8) |
               static_cast<unsigned char>(zlib[1])) % 31,
              0u);
}

TEST(Gunzip, DecodesWithinItsBound) {
    const std::string text = "the quick brown fox";
    const std::string zipped = Gzip(text);
    const std::string zeros(10'000'000, '\0');
    const std::string bomb = Gzip(zeros);
    // Shows that the input is tiny beside its ten million decoded bytes, so the bound has to act
    // on output, not on input size.
    ASSERT_LT(bomb.size(), 20'000u);
    struct Case {
        std::string name;
        std::string input;
        std::size_t limit;
        web::GunzipOutcome outcome;
        // Expected output, also for failures: what was decoded before the error or the bound stays
        // in the string.
        std::string out;
    };
    // The text is 19 bytes long, so a limit of 19 completes while 18 gives kTooLarge with the
    // first 18 bytes kept. Cutting four bytes removes the length field of the gzip trailer: all
    // the text is decoded, yet the stream counts as incomplete.
    const Case cases[] = {
        {"whole stream", zipped, 1000, web::GunzipOutcome::kComplete, text},
        {"exactly at the bound", zipped, text.size(), web::GunzipOutcome::kComplete, text},
        {"one byte over the bound", zipped, text.size() - 1, web::GunzipOutcome::kTooLarge,
         text.substr(0, text.size() - 1)},
        {"two members", zipped + Gzip("!"), 1000, web::GunzipOutcome::kComplete, text + "!"},
        {"bytes after a member", zipped + "junk", 1000, web::GunzipOutcome::kReadError, text},
        {"plain text", "a=1&b=2", 1000, web::GunzipOutcome::kNotGzip, ""},
        {"empty", "", 1000, web::GunzipOutcome::kNotGzip, ""},
        {"cut inside the header", zipped.substr(0, 5), 1000, web::GunzipOutcome::kNotGzip, ""},
        {"zlib rather than gzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), 1000,
         web::GunzipOutcome::kNotGzip, ""},
        {"cut before the trailer", zipped.substr(0, zipped.size() - 4), 1000, web::GunzipOutcome::kReadError, text},
        {"bomb", bomb, 1 << 20, web::GunzipOutcome::kTooLarge, std::string(1 << 20, '\0')},
        {"zero bound", zipped, 0, web::GunzipOutcome::kTooLarge, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be gone afterwards even where nothing is decoded, as in the kNotGzip cases.
        std::string out = "stale";
        EXPECT_EQ(web::Gunzip(c.input, c.limit, out), c.outcome);
        EXPECT_EQ(out, c.out);
    }

    std::string corrupt = Gzip(Letters(1000));
    // XOR with a non-zero mask is certain to change the byte. Only the outcome is checked below,
    // as the amount decoded before the damage shows is not fixed.
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    std::string out;
    EXPECT_EQ(web::Gunzip(corrupt, 1 << 20, out), web::GunzipOutcome::kReadError);
}

}  // namespace
