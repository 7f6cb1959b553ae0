// Whether the service's user could open its log file, on real files: as
// root the answer is asked for the user "nobody" (in a child that takes its
// ids), otherwise for the user running the tests. The modes below deny or
// allow writing to owner and others alike, so each case means the same for
// either.
#include "settings/log_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/settings/config_files.hpp"

namespace {

namespace fs = std::filesystem;

settings::Account testedAccount() {
    if (::geteuid() != 0) return settings::ServiceAccount();
    const auto nobody = settings::FindAccount("nobody");
    EXPECT_TRUE(nobody.ok()) << nobody.error().text;
    return nobody.ok() ? nobody.value() : settings::Account{};
}

TEST(LogAccess, NamesTheFileAfterTheAppName) {
    EXPECT_EQ(settings::LogFilePath("quorvane-1"), "/data/repo/quorvane-1/logs/quorvane-1.log");
    // Empty, the name is ".log" in a path with a doubled slash, as the service has it.
    EXPECT_EQ(settings::LogFilePath(""), "/data/repo//logs/.log");
}

TEST(LogAccess, TellsWhyTheUserCannotOpenOrCreateTheFile) {
    struct Case {
        const char* name;
        int folder_mode;  // -1: no folder
        int file_mode;    // -1: no file
        const char* problem;  // "{u}" the user's name, "{f}" the folder
    };
    const Case cases[] = {
        {"a file left by another user, not writable", 0755, 0444, "cannot be opened by user {u} (permission denied)"},
        {"a writable file in a folder the user cannot write", 0755, 0666, ""},
        {"no file, in a folder the user cannot write", 0555, -1, "cannot be created in {f} by user {u} (permission denied)"},
        {"no file, in a folder the user may write", 0777, -1, ""},
        {"no folder: the service logs without a file", -1, -1, ""},
    };
    const settings::Account account = testedAccount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_test::TempDir dir;
        // The user must reach the folder whatever the umask made the temporary one.
        fs::permissions(dir.path(), fs::perms(0755));
        const std::string folder = dir.path() + "/logs";
        const std::string file = folder + "/q.log";
        if (c.folder_mode >= 0) fs::create_directory(folder);
        if (c.file_mode >= 0) dir.Write("logs/q.log", "an earlier line\n");
        if (c.file_mode >= 0) fs::permissions(file, fs::perms(c.file_mode));
        if (c.folder_mode >= 0) fs::permissions(folder, fs::perms(c.folder_mode));
        std::string want = c.problem;
        if (const auto at = want.find("{f}"); at != std::string::npos) want.replace(at, 3, folder);
        if (const auto at = want.find("{u}"); at != std::string::npos) want.replace(at, 3, account.name);
        EXPECT_EQ(settings::LogFileProblem(file, account), want);
        // Let the temporary folder go.
        if (c.folder_mode >= 0) fs::permissions(folder, fs::perms(0755));
    }
}

// Root opens any file itself: asked for root, the answer is always yes.
TEST(LogAccess, RootOpensAnyFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto root = settings::FindAccount("root");
    ASSERT_TRUE(root.ok()) << root.error().text;
    settings_test::TempDir dir;
    const std::string file = dir.Write("logs/q.log", "");
    fs::permissions(file, fs::perms(0444));
    fs::permissions(dir.path() + "/logs", fs::perms(0555));
    EXPECT_EQ(settings::LogFileProblem(file, root.value()), "");
    EXPECT_EQ(settings::LogFileProblem(dir.path() + "/logs/other.log", root.value()), "");
    fs::permissions(dir.path() + "/logs", fs::perms(0755));
}

TEST(LogAccess, FindsAUserWithItsGroupsOrSaysThereIsNone) {
    const auto root = settings::FindAccount("root");
    ASSERT_TRUE(root.ok()) << root.error().text;
    EXPECT_EQ(root.value().uid, 0u);
    EXPECT_EQ(root.value().gid, 0u);
    EXPECT_NE(std::find(root.value().groups.begin(), root.value().groups.end(), 0u), root.value().groups.end());
    const auto missing = settings::FindAccount("no-such-user-here");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "no user \"no-such-user-here\"");
}

}  // namespace
