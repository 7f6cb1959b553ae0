/*
 * Runs the start-up configuration load against an absent, a usable and an unusable file. The first
 * two tests load an earlier file beforehand, so that what survives the second load can be seen.
 * The settings and the store are process-wide, which is why the fixture resets them on both sides
 * of a test.
 */
#include "base/init.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "settings/config.hpp"
#include "settings/framework.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"
#include "tests/settings/config_files.hpp"

namespace {

using settings_test::ScopedEnv;
using settings_test::TempDir;

class LoadConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings::ResetForTest();
        }
    void TearDown() override { settings::ResetForTest(); }

    // Members are built before SetUp and destroyed after TearDown, so both resets run while these
    // two exist.
    ScopedEnv run_mode_{settings::kRunModeEnv, std::nullopt};
    TempDir dir_;
};

TEST_F(LoadConfigTest, AbsentFileIsSilentAndKeepsEarlierSettings) {
    ASSERT_TRUE(settings::Load(dir_.Write("earlier.conf", "HTTPPort = 9000\nappname = early\n")).ok());
    base::LoadConfigAt(dir_.path() + "/none/app.conf");
    EXPECT_EQ(settings::Framework().HTTPPort, 9000);
    EXPECT_EQ(settings::CurrentStore().Get("appname"), "early");
}

TEST_F(LoadConfigTest, PresentFileReplacesStoreAndLayersSettings) {
    ASSERT_TRUE(settings::Load(dir_.Write("earlier.conf", "HTTPPort = 9000\nappname = early\n")).ok());
    base::LoadConfigAt(dir_.Write("app.conf", "redisAddress = 127.0.0.1:6379\n"));
    // The second file does not name HTTPPort, so 9000 stays, while the store is swapped whole and
    // loses appname.
    EXPECT_EQ(settings::Framework().HTTPPort, 9000);
    EXPECT_EQ(settings::CurrentStore().Get("appname"), "");
    EXPECT_EQ(settings::CurrentStore().Get("redisAddress"), "127.0.0.1:6379");
}

TEST_F(LoadConfigTest, BrokenFileStopsTheProcessWithItsText) {
    const std::string folder = dir_.path() + "/folder.conf";
    std::filesystem::create_directory(folder);
    struct Case {
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {dir_.Write("bad.conf", "k = v\nno equals here\n"),
         "read the content error: \"no equals here\", should key = val\n"},
        {folder, "read " + folder + ": is a directory\n"},
        // Only "does not exist" passes in silence; a path through a file is read.
        {dir_.Write("file", "") + "/app.conf", "open " + dir_.path() + "/file/app.conf: not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The call runs in a child process, so its exit does not end the test run. Eq compares the
        // child's whole error output, so an extra line would fail too.
        EXPECT_EXIT(base::LoadConfigAt(c.path), ::testing::ExitedWithCode(1), ::testing::Eq(c.text));
    }
}

}  // namespace
