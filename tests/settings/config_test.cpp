/*
 * Checks how loading a config file fills the framework settings and the current store, and how the
 * default search picks the file to load. Most cases write a file into a temporary directory, load
 * it, then read Framework() and CurrentStore(). Both are shared by the whole process, and a load
 * layers its settings on those already there, so ResetForTest has to run before a load whose
 * result must not depend on earlier ones. Errors are compared by their full text, so rewording a
 * message in the loader breaks cases here.
 */
#include "settings/config.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/framework.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"
#include "tests/settings/config_files.hpp"

namespace {

using settings::FrameworkSettings;
using settings_test::ScopedChdir;
using settings_test::ScopedEnv;
using settings_test::TempDir;

// Members are built before SetUp and destroyed after TearDown, so both resets run with the two
// variables unset and the temporary directory still in place.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { settings::ResetForTest(); }
    void TearDown() override { settings::ResetForTest(); }

    // The test runner's own environment must not leak into the cases.
    ScopedEnv run_mode_{settings::kRunModeEnv, std::nullopt};
    // A value such as "prod" in the runner's shell would make the search look for
    // conf/prod.app.conf instead of conf/app.conf.
    ScopedEnv variant_{settings::kConfVariantEnv, std::nullopt};
    TempDir dir_;
};

TEST_F(ConfigTest, MissingFileIsReportedAndChangesNothing) {
    const std::string path = dir_.path() + "/none.conf";
    const base::Status status = settings::Load(path);
    ASSERT_FALSE(status.ok());
    // Load has its own wording for an absent file. A file that may exist but cannot be opened
    // gives "open <path>: <cause>" instead.
    EXPECT_EQ(status.error().text, "the target config file: " + path + " don't exist");
}

TEST_F(ConfigTest, FailedLoadKeepsStoreAndSettings) {
    ASSERT_TRUE(settings::Load(dir_.Write("good.conf", "k = v\nHTTPPort = 9000\n")).ok());
    // The valid HTTPPort = 1 stands before the malformed line, so a loader that applied keys while
    // still reading would leave 1 behind. The 9000 expected below holds only if the whole text
    // parses before anything is changed.
    const base::Status status = settings::Load(dir_.Write("bad.conf", "HTTPPort = 1\noops\n"));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, "read the content error: \"oops\", should key = val");
    EXPECT_EQ(settings::CurrentStore().Get("k"), "v");
    EXPECT_EQ(settings::Framework().HTTPPort, 9000);
}

// The check gets the settings as they stand after loading the file into a reset state, so a field
// the file does not set still has its default.
struct ApplyCase {
    const char* name;
    const char* file;
    std::function<void(const FrameworkSettings&)> check;
};

const ApplyCase kApplyCases[] = {
    {"defaults without keys", "redisAddress = x\n",
     [](const FrameworkSettings& s) {
         const FrameworkSettings defaults;
         EXPECT_EQ(s.HTTPPort, 8080);
         EXPECT_EQ(s.RunMode, "dev");
         EXPECT_EQ(s.AppName, defaults.AppName);
         EXPECT_EQ(s.StaticDir, defaults.StaticDir);
         EXPECT_EQ(s.StaticExtensionsToGzip, (std::vector<std::string>{".css", ".js"}));
         EXPECT_EQ(s.LogOutputs, (std::vector<settings::LogOutput>{{"console", ""}}));
     }},
    {"non-numeric port keeps the default", "HTTPPort = abc\n",
     [](const FrameworkSettings& s) { EXPECT_EQ(s.HTTPPort, 8080); }},
    {"keys in any case", "httpport = 9000\nhttpaddr = 127.0.0.1\nSERVERTIMEOUT = -3\nmaxmemory = +100\n",
     [](const FrameworkSettings& s) {
         // Signs are part of the number: "-3" stays negative and "+100" gives 100.
         EXPECT_EQ(s.HTTPPort, 9000);
         EXPECT_EQ(s.HTTPAddr, "127.0.0.1");
         EXPECT_EQ(s.ServerTimeOut, -3);
         EXPECT_EQ(s.MaxMemory, 100);
     }},
    {"boolean words", "CopyRequestBody = yes\nEnableGzip = On\nRouterCaseSensitive = F\nListenTCP4 = 1\n",
     [](const FrameworkSettings& s) {
         EXPECT_TRUE(s.CopyRequestBody);
         EXPECT_TRUE(s.EnableGzip);
         EXPECT_FALSE(s.RouterCaseSensitive);
         EXPECT_TRUE(s.ListenTCP4);
     }},
    {"boolean outside the table keeps the default", "CopyRequestBody = maybe\nEnableHTTP = nein\n",
     [](const FrameworkSettings& s) {
         // One default is false and the other true, so a fallback fixed at either value would
         // fail. "nein" also shows that the whole word must match, not just its first letter.
         EXPECT_FALSE(s.CopyRequestBody);
         EXPECT_TRUE(s.EnableHTTP);
     }},
    {"empty string keeps the default", "ServerName =\nAppName = \"\"\n",
     [](const FrameworkSettings& s) {
         // Nothing after the equals sign and a pair of quotes both arrive as an empty string,
         // which counts as no value. A file therefore cannot blank these fields.
         const FrameworkSettings defaults;
         EXPECT_EQ(s.ServerName, defaults.ServerName);
         EXPECT_EQ(s.AppName, defaults.AppName);
     }},
    // AppName comes before RunMode, so it is still looked up in "dev".
    {"settings after RunMode use the file's run mode",
     "RunMode = prod\nHTTPPort = 1\n[prod]\nAppName = prod-name\nServerName = prod-server\nHTTPPort = 2\n"
     "[dev]\nAppName = dev-name\nServerName = dev-server\n",
     [](const FrameworkSettings& s) {
         // Lookup order decides the section. Once RunMode has become "prod", HTTPPort takes 2 from
         // [prod] over the 1 at the top of the file. Moving a field to the other side of RunMode
         // in the loader changes its result.
         EXPECT_EQ(s.RunMode, "prod");
         EXPECT_EQ(s.AppName, "dev-name");
         EXPECT_EQ(s.ServerName, "prod-server");
         EXPECT_EQ(s.HTTPPort, 2);
     }},
    {"run mode from the run-mode section", "[dev]\nRunMode = test\n[test]\nHTTPPort = 3\n",
     [](const FrameworkSettings& s) {
         // RunMode is itself looked up under the mode in force, "dev" by default, so [dev] can
         // switch to "test", and HTTPPort then comes from [test].
         EXPECT_EQ(s.RunMode, "test");
         EXPECT_EQ(s.HTTPPort, 3);
     }},
    {"static dir entries", "StaticDir = /down/:files static  /a/b/:/srv/x ///:root x:one x:two\n",
     [](const FrameworkSettings& s) {
         // Entries are split at spaces, and the double space adds none. A prefix gains a leading
         // slash and loses trailing ones, so "/down/" becomes "/down" and "///" becomes "/".
         // Without a colon the word is both prefix and directory. A repeated prefix keeps one
         // entry with the later directory, so x ends as "two".
         EXPECT_EQ(s.StaticDir, (std::vector<settings::StaticPrefix>{
                                    {"/down", "files"}, {"/static", "static"}, {"/a/b", "/srv/x"}, {"/", "root"},
                                    {"/x", "two"}}));
     }},
    {"gzip extensions", "StaticExtensionsToGzip = css, .js ,, svg ,\n",
     [](const FrameworkSettings& s) {
         // Each part is trimmed, given a dot if it has none, and dropped if empty. In the next
         // case every part is empty, and the default list is still replaced, by an empty one.
         EXPECT_EQ(s.StaticExtensionsToGzip, (std::vector<std::string>{".css", ".js", ".svg"}));
     }},
    {"gzip extensions all empty", "StaticExtensionsToGzip = \" , \"\n",
     [](const FrameworkSettings& s) { EXPECT_EQ(s.StaticExtensionsToGzip, std::vector<std::string>{}); }},
    {"log outputs", "LogOutputs = console,{\"level\":7};file,{\"filename\":\"a,b.log\"};broken;console,{}\n",
     [](const FrameworkSettings& s) {
         // Semicolons separate the outputs and the first comma ends the name, so the comma in
         // "a,b.log" survives. "broken" has no comma and is dropped. The second console entry
         // replaces the text of the first.
         EXPECT_EQ(s.LogOutputs, (std::vector<settings::LogOutput>{{"console", "{}"},
                                                                   {"file", "{\"filename\":\"a,b.log\"}"}}));
     }},
};

TEST_F(ConfigTest, AppliesFrameworkSettings) {
    for (const ApplyCase& c : kApplyCases) {
        SCOPED_TRACE(c.name);
        // Without this, CopyRequestBody = yes from one case would still hold in the next, which
        // ignores "maybe" and expects false.
        settings::ResetForTest();
        const base::Status status = settings::Load(dir_.Write("app.conf", c.file));
        ASSERT_TRUE(status.ok()) << status.error().text;
        c.check(settings::Framework());
    }
}

TEST_F(ConfigTest, EnvironmentRunModeOverridesAfterTheLookups) {
    const std::string path = dir_.Write("app.conf",
                                        "RunMode = dev\n"
                                        "[dev]\nHTTPPort = 1\n"
                                        "[prod]\nHTTPPort = 2\nStaticDir = p:prod-files\n");
    {
        const ScopedEnv env(settings::kRunModeEnv, "prod");
        ASSERT_TRUE(settings::Load(path).ok());
        EXPECT_EQ(settings::Framework().RunMode, "prod");
        // The port was looked up while the mode was still "dev", before the variable took effect.
        // The settings and the store therefore disagree on the same key below, 1 against 2.
        EXPECT_EQ(settings::Framework().HTTPPort, 1);
        // The list-valued settings are read once the run mode is final.
        EXPECT_EQ(settings::Framework().StaticDir, (std::vector<settings::StaticPrefix>{{"/p", "prod-files"}}));
        // The service's own lookups follow the framework's run mode.
        EXPECT_EQ(settings::CurrentStore().Get("HTTPPort"), "2");
        // The service reads its own key, not the framework's run mode.
        EXPECT_EQ(settings::CurrentStore().Get("runmode"), "dev");
    }
    // The next load would otherwise build on what the "prod" load left, its StaticDir included.
    settings::ResetForTest();
    {
        // An empty variable counts as unset, so the file's "dev" stands rather than a mode with an
        // empty name.
        const ScopedEnv env(settings::kRunModeEnv, "");
        ASSERT_TRUE(settings::Load(path).ok());
        EXPECT_EQ(settings::Framework().RunMode, "dev");
        EXPECT_EQ(settings::Framework().HTTPPort, 1);
    }
}

TEST_F(ConfigTest, WithoutRunModeKeyFrameworkIsDevAndServiceReadsEmpty) {
    ASSERT_TRUE(settings::Load(dir_.Write("app.conf", "appname = svc\n")).ok());
    EXPECT_EQ(settings::Framework().RunMode, "dev");
    // The "dev" above is a default of the settings. The store holds just what the file contained,
    // so it has no run mode to return.
    EXPECT_EQ(settings::CurrentStore().Get("runmode"), "");
    EXPECT_EQ(settings::Framework().AppName, "svc");
}

TEST_F(ConfigTest, SecondLoadLayersSettingsButReplacesTheStore) {
    ASSERT_TRUE(settings::Load(dir_.Write("first.conf",
                                          "HTTPPort = 9000\nRunMode = prod\nredisAddress = one\n"
                                          "StaticDir = first\n")).ok());
    ASSERT_TRUE(settings::Load(dir_.Write("second.conf", "AppName = second\n[prod]\nredisDb = 2\n")).ok());
    const FrameworkSettings& s = settings::Framework();
    EXPECT_EQ(s.HTTPPort, 9000);
    EXPECT_EQ(s.RunMode, "prod");
    EXPECT_EQ(s.AppName, "second");
    EXPECT_EQ(s.StaticDir, (std::vector<settings::StaticPrefix>{{"/first", "first"}}));
    // The first file's keys are gone from the store, although the settings still keep its port
    // 9000.
    EXPECT_EQ(settings::CurrentStore().Get("redisAddress"), "");
    EXPECT_EQ(settings::CurrentStore().Get("appname"), "second");
    // The second file sets no run mode, so its [prod] section is read only because "prod" from the
    // first load is still in force.
    EXPECT_EQ(settings::CurrentStore().Get("redisDb"), "2");
}

// This outlives the test, which therefore clears it first; a repeated run in one process would
// otherwise find an extra 7000.
std::vector<std::int64_t> g_hook_ports;
void recordPort(const FrameworkSettings& applied) { g_hook_ports.push_back(applied.HTTPPort); }

TEST_F(ConfigTest, AfterLoadHookSeesAppliedSettingsOfSuccessfulLoadsOnly) {
    g_hook_ports.clear();
    settings::SetAfterLoadHook(recordPort);
    ASSERT_TRUE(settings::Load(dir_.Write("a.conf", "HTTPPort = 7000\n")).ok());
    EXPECT_FALSE(settings::Load(dir_.Write("b.conf", "broken\n")).ok());
    EXPECT_FALSE(settings::Load(dir_.path() + "/none.conf").ok());
    // A single 7000 shows that the hook ran once, after the port was applied, and for neither
    // failed load.
    EXPECT_EQ(g_hook_ports, std::vector<std::int64_t>{7000});
}

TEST_F(ConfigTest, DefaultSearchLooksInConfUnderTheWorkingDirectory) {
    const ScopedChdir cwd(dir_.path());
    // Nothing present: nothing changes.
    ASSERT_TRUE(settings::LoadDefaultSearch().ok());
    // Finding no file is a success for the search, whereas a direct Load of a missing path is an
    // error.
    EXPECT_TRUE(settings::CurrentStore().sections().empty());

    dir_.Write("conf/app.conf", "which = plain\n");
    dir_.Write("conf/prod.app.conf", "which = prod\n");
    struct Case {
        std::optional<std::string> variant;
        const char* which;
    };
    // Both files exist throughout, so picking the wrong one shows up in the value. An empty
    // variant means the same as none.
    const Case cases[] = {{std::nullopt, "plain"}, {"", "plain"}, {"prod", "prod"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant.value_or("(unset)"));
        const ScopedEnv env(settings::kConfVariantEnv, c.variant);
        settings::ResetForTest();
        const base::Status status = settings::LoadDefaultSearch();
        ASSERT_TRUE(status.ok()) << status.error().text;
        EXPECT_EQ(settings::CurrentStore().Get("which"), c.which);
    }

    // No file exists for this variant, and the search does not fall back to conf/app.conf, which
    // is still there.
    const ScopedEnv env(settings::kConfVariantEnv, "test");
    settings::ResetForTest();
    ASSERT_TRUE(settings::LoadDefaultSearch().ok());
    EXPECT_TRUE(settings::CurrentStore().sections().empty());
}

TEST_F(ConfigTest, DefaultSearchFallsBackToTheExecutableDirectory) {
    // A variant name of our own keeps this file apart from anything else in
    // the build tree.
    const std::string variant = "search-test-" + std::to_string(::getpid());
    const std::filesystem::path exe_conf =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "conf" / (variant + ".app.conf");
    // The result is true only if the directory was created here, so the clean-up below leaves one
    // that already existed.
    const bool made_conf_dir = std::filesystem::create_directories(exe_conf.parent_path());
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the search reads it.
        std::ofstream(exe_conf) << "which = executable\n";
    }
    const ScopedEnv env(settings::kConfVariantEnv, variant);
    const ScopedChdir cwd(dir_.path());

    base::Status status = settings::LoadDefaultSearch();
    // This is not an ASSERT, because returning early would skip the removal below and leave the
    // file beside the executable.
    EXPECT_TRUE(status.ok()) << status.error().text;
    EXPECT_EQ(settings::CurrentStore().Get("which"), "executable");

    // The working directory comes first.
    dir_.Write("conf/" + variant + ".app.conf", "which = working\n");
    status = settings::LoadDefaultSearch();
    EXPECT_TRUE(status.ok()) << status.error().text;
    EXPECT_EQ(settings::CurrentStore().Get("which"), "working");

    std::filesystem::remove(exe_conf);
    if (made_conf_dir) std::filesystem::remove(exe_conf.parent_path());
}

TEST_F(ConfigTest, DefaultSearchLoadsWhatItCannotProveAbsent) {
    // Only "does not exist" makes a file absent; any other failure of stat
    // means it is read, by the search and by a direct load alike, and the
    // reader's error reported.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arrange;
        // The causes belong to ELOOP and ENOTDIR. Neither is ENOENT, so the search goes on to load
        // the file and fails there.
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"symbolic link to itself",
         [](const std::string& root) {
             std::filesystem::create_directory(root + "/conf");
             std::filesystem::create_symlink(root + "/conf/app.conf", root + "/conf/app.conf");
         },
         "too many levels of symbolic links"},
        {"conf is a regular file",
         [](const std::string& root) { std::ofstream(root + "/conf") << "appname = x\n"; },
         "not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own directory, since the first makes conf a directory and the second
        // makes it a regular file.
        const TempDir root;
        c.arrange(root.path());
        // Declared after root, this is destroyed first, so the process leaves the directory before
        // it is removed.
        const ScopedChdir cwd(root.path());
        const std::string expected = "open " + root.path() + "/conf/app.conf: " + c.cause;
        const base::Status searched = settings::LoadDefaultSearch();
        ASSERT_FALSE(searched.ok());
        EXPECT_EQ(searched.error().text, expected);
        const base::Status loaded = settings::Load(root.path() + "/conf/app.conf");
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().text, expected);
    }
}

TEST_F(ConfigTest, DefaultSearchFailureStopsTheProcess) {
    const ScopedChdir cwd(dir_.path());
    dir_.Write("conf/app.conf", "[dev] # main\n");
    // The call runs in a child process, so its exit does not end the test run. Eq compares
    // everything the child wrote to standard error, so one extra line of output fails the case.
    EXPECT_EXIT(settings::LoadDefaultSearchOrExit(), ::testing::ExitedWithCode(1),
                ::testing::Eq("read the content error: \"[dev] # main\", should key = val\n"));
}

}  // namespace
