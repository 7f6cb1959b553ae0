/*
 * Checks how a coding is picked from an Accept-Encoding value and how the compression settings are
 * read from a configuration file. The first part is a table run through ChooseCoding. The second
 * writes a file, loads it into the process-wide settings, has LoadCompressionSettings take its
 * values from there, and looks at the result through Compression(); that order matters, and the
 * fixture restores the defaults around each test.
 */
#include "web/compress.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "settings/config.hpp"
#include "settings/framework.hpp"
#include "settings/testing.hpp"

namespace {

using web::Coding;

struct CodingCase {
    std::string_view accept_encoding;
    Coding coding;
};

TEST(ChooseCoding, FollowsTheAcceptEncodingRules) {
    // The highest weight wins and a tie goes to the entry listed first, with "*" standing for gzip
    // and a missing weight beating 0.9. Coding names are matched by exact case. Spaces around an
    // entry are harmless, but one next to the semicolon voids it: "gzip; q=0.5,deflate;q=0.1"
    // gives deflate although 0.5 is larger. Weights read like floating-point numbers, so "1e-1"
    // counts, while "inf", "nan" and hexadecimal do not.
    const CodingCase cases[] = {
        {"", Coding::kNone},
        {"gzip", Coding::kGzip},
        {"deflate", Coding::kDeflate},
        {"br", Coding::kNone},
        {"GZIP", Coding::kNone},
        {"Gzip", Coding::kNone},
        {"identity,gzip", Coding::kNone},
        {"identity;q=0.5,gzip;q=0.4", Coding::kNone},
        {"gzip;q=0", Coding::kNone},
        {"gzip;q=0.0,deflate;q=0", Coding::kNone},
        {"*", Coding::kGzip},
        {"*;q=0.3,deflate;q=0.2", Coding::kGzip},
        {"deflate;q=0.9,gzip", Coding::kGzip},
        {"gzip;q=0.5,deflate;q=0.5", Coding::kGzip},
        {"deflate;q=0.5,gzip;q=0.5", Coding::kDeflate},
        {"gzip;q=0.5,deflate;q=0.8", Coding::kDeflate},
        {"gzip; q=0.5", Coding::kNone},
        {"gzip; q=0.5,deflate;q=0.1", Coding::kDeflate},
        {"gzip;q=0.5;level=1", Coding::kNone},
        {"gzip;q=0.5;x,deflate;q=0.1", Coding::kDeflate},
        {"br, gzip", Coding::kGzip},
        {"  ,, deflate ,gzip", Coding::kDeflate},
        {"gzip ;q=0.5", Coding::kNone},
        {"x-gzip,deflate", Coding::kDeflate},
        {"gzip;0.7", Coding::kGzip},
        {"gzip;q=q=0.7", Coding::kGzip},
        {"gzip;Q=0.7", Coding::kNone},
        {"gzip;q=", Coding::kNone},
        {"gzip;q=.5", Coding::kGzip},
        {"gzip;q=5.", Coding::kGzip},
        {"gzip;q=+0.5", Coding::kGzip},
        {"gzip;q=-0.5", Coding::kNone},
        {"gzip;q=1e-1", Coding::kGzip},
        {"gzip;q=1e", Coding::kNone},
        {"gzip;q=0.5x", Coding::kNone},
        {"gzip;q=inf", Coding::kNone},
        {"gzip;q=nan", Coding::kNone},
        {"gzip;q=0x1", Coding::kNone},
        {"gzip;q=0.1,deflate;q=2", Coding::kDeflate},
    };
    for (const CodingCase& c : cases) {
        SCOPED_TRACE(c.accept_encoding);
        EXPECT_EQ(web::ChooseCoding(c.accept_encoding), c.coding);
    }
}

class CompressionSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings::ResetForTest();
        // The test's name is part of the path, so tests of this fixture do not share a directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("compress_test." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        settings::ResetForTest();
        // Runs after the reset so that the compression settings are taken from the defaults again
        // and no value leaks into a later test.
        web::LoadCompressionSettings();
        std::error_code ec;
        // The error_code form reports a failed removal without throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }

    void load(std::string_view text) {
        const std::filesystem::path file = dir_ / "app.conf";
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before Load opens it.
        std::ofstream(file) << text;
        const base::Status status = settings::Load(file.string());
        // A failed assertion leaves only this helper, before the settings are taken over; the
        // calling test runs on.
        ASSERT_TRUE(status.ok()) << status.error().text;
        web::LoadCompressionSettings();
    }

    std::filesystem::path dir_;
};

TEST_F(CompressionSettingsTest, ReadOnlyWhenCompressionIsOn) {
    // These are values the next test accepts; with no EnableGzip line they must all be ignored.
    load("gzipMinLength = 5\ngzipCompressLevel = 9\nincludedMethods = get;post\n");
    const web::CompressionSettings& off = web::Compression();
    EXPECT_EQ(off.min_length, 20);
    EXPECT_EQ(off.level, 1);
    EXPECT_EQ(off.included_methods, std::vector<std::string>{"GET"});
}

TEST_F(CompressionSettingsTest, ValidValuesReplaceTheDefaults) {
    // Zero is a valid minimum length, not a sign for "unset", and method names come out in upper
    // case whatever their spelling.
    load("EnableGzip = true\ngzipMinLength = 0\ngzipCompressLevel = 9\nincludedMethods = get;Post;PUT\n");
    const web::CompressionSettings& on = web::Compression();
    EXPECT_EQ(on.min_length, 0);
    EXPECT_EQ(on.level, 9);
    EXPECT_EQ(on.included_methods, (std::vector<std::string>{"GET", "POST", "PUT"}));
}

TEST_F(CompressionSettingsTest, InvalidValuesKeepTheDefaults) {
    struct Case {
        std::string_view file;
        std::int64_t min_length;
        int level;
    };
    // Levels -1 and 10 lie just outside the accepted 0 to 9, and 2.5 is no whole number. The third
    // row is valid and shows that level 0 is kept. An empty method list leaves GET.
    const Case cases[] = {
        {"EnableGzip = true\ngzipMinLength = -1\ngzipCompressLevel = 10\n", 20, 1},
        {"EnableGzip = true\ngzipMinLength = many\ngzipCompressLevel = -1\n", 20, 1},
        {"EnableGzip = true\ngzipMinLength = 1000\ngzipCompressLevel = 0\n", 1000, 0},
        {"EnableGzip = true\ngzipCompressLevel = 2.5\nincludedMethods =\n", 20, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // There is no reset between rows: the last file has no gzipMinLength yet expects 20 after
        // the row before loaded 1000, so each load must start from the defaults.
        load(c.file);
        const web::CompressionSettings& loaded = web::Compression();
        EXPECT_EQ(loaded.min_length, c.min_length);
        EXPECT_EQ(loaded.level, c.level);
        EXPECT_EQ(loaded.included_methods, std::vector<std::string>{"GET"});
    }
}

}  // namespace
