/*
 * Fixes the rules of the INI dialect through three calls: parsing a text, parsing a file with its
 * includes, and expanding a single value from the environment. Successful results are compared as
 * whole section maps, so an extra section or key fails just as a missing one does, and failures
 * are compared by message. The path passed along with a text resolves its includes and lets a
 * cycle back to it be noticed. The file cases build small include trees in a temporary directory.
 */
#include "settings/ini.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/settings/config_files.hpp"

namespace {

using settings::Sections;
using settings_test::ScopedEnv;
using settings_test::TempDir;

// A case with {} as its last field must parse; with a message there it must fail, and its sections
// are ignored.
struct TextCase {
    const char* name;
    std::string text;
    Sections sections;               // expected when error is empty
    std::optional<std::string> error;
};

// Keys before any header go to "default", and [A] continues [a]. Quotes are stripped from both
// ends only if the value starts with one: ""x"" gives x and "a"b" gives a"b, while x" keeps its
// quote. In "x" # c the value ends in c, so just the first quote goes. The byte order mark is a
// literal of its own because a hex escape would otherwise take the following "a" as another digit.
const TextCase kTextCases[] = {
    {"byte order mark skipped", "\xEF\xBB\xBF" "a = 1\n", {{"default", {{"a", "1"}}}}, {}},
    {"crlf line ends", "[s]\r\nk = v\r\n\r\nx=y", {{"s", {{"k", "v"}, {"x", "y"}}}}, {}},
    {"comments only at line start",
     "# c\n; c\n   # indented\nk = v # kept\nj = v;kept\n",
     {{"default", {{"k", "v # kept"}, {"j", "v;kept"}}}},
     {}},
    {"split at the first equals", "k = a=b\n", {{"default", {{"k", "a=b"}}}}, {}},
    {"equals at line start stores the empty key", "= v\n", {{"default", {{"", "v"}}}}, {}},
    {"empty value", "k =\n", {{"default", {{"k", ""}}}}, {}},
    {"quotes",
     "a = \"x\"\nb = 'x'\nc = x\"\nd = \"\"x\"\"\ne = \"x\nf = \"a\"b\"\ng = \"\"\nh = \"x\" # c\n",
     {{"default",
       {{"a", "x"}, {"b", "'x'"}, {"c", "x\""}, {"d", "x"}, {"e", "x"}, {"f", "a\"b"}, {"g", ""}, {"h", "x\" # c"}}}},
     {}},
    {"names lower-cased, values kept", "[Prod]\n  RedisAddress  =  Host:1  \n",
     {{"prod", {{"redisaddress", "Host:1"}}}}, {}},
    {"header keeps inner spaces", "[ dev ]\nk = v\n", {{" dev ", {{"k", "v"}}}}, {}},
    {"empty header names the empty section", "[]\nk = v\n", {{"", {{"k", "v"}}}}, {}},
    {"header without keys creates nothing", "[empty]\n[s]\nk = v\n", {{"s", {{"k", "v"}}}}, {}},
    {"later key and repeated section",
     "k = 0\n[a]\nk = 1\n[b]\nk = 2\n[A]\nk = 3\n[default]\nj = 4\n",
     {{"default", {{"k", "0"}, {"j", "4"}}}, {"a", {{"k", "3"}}}, {"b", {{"k", "2"}}}},
     {}},
    {"long line accepted whole", "k = " + std::string(10000, 'x') + "\n",
     {{"default", {{"k", std::string(10000, 'x')}}}}, {}},
    {"header followed by comment", "[dev] # main\nk = v\n", {},
     "read the content error: \"[dev] # main\", should key = val"},
    {"line without equals", "k = v\n  just Words \t\n", {},
     "read the content error: \"just Words\", should key = val"},
    {"include without a name", "include\n", {}, "read the content error: \"include\", should key = val"},
    {"include with two names", "include a b\n", {}, "read the content error: \"include a b\", should key = val"},
    {"includes is no include", "includes a\n", {}, "read the content error: \"includes a\", should key = val"},
};

TEST(ParseIniText, FollowsTheDialect) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        // No file is needed at this path. The include lines in the table have no name, two names
        // or the word "includes", so they are treated as ordinary lines that lack an equals sign.
        const auto parsed = settings::ParseIniText(c.text, "/nonexistent/app.conf");
        if (c.error) {
            ASSERT_FALSE(parsed.ok());
            // The message quotes the line after trimming, so "  just Words \t" is reported as
            // "just Words", and it names no file.
            EXPECT_EQ(parsed.error().text, *c.error);
        } else {
            ASSERT_TRUE(parsed.ok()) << parsed.error().text;
            EXPECT_EQ(parsed.value(), c.sections);
        }
    }
}

TEST(ParseIniText, ExpandsEnvironmentAfterRemovingQuotes) {
    const ScopedEnv set("QV_CFG_TEST_SET", "from-env");
    const ScopedEnv unset("QV_CFG_TEST_UNSET", std::nullopt);
    // The order matters for the first key: with its quotes still on, the value would not start
    // with "${" and would stay as written.
    const auto parsed = settings::ParseIniText(
        "a = \"${QV_CFG_TEST_SET}\"\nb = ${QV_CFG_TEST_UNSET||fallback}\nc = ${QV_CFG_TEST_UNSET}\n", "app.conf");
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value(), (Sections{{"default", {{"a", "from-env"}, {"b", "fallback"}, {"c", ""}}}}));
}

TEST(ExpandEnv, ReplacesOnlyWholeValues) {
    const ScopedEnv set("QV_CFG_TEST_SET", "value");
    const ScopedEnv empty("QV_CFG_TEST_EMPTY", "");
    const ScopedEnv unset("QV_CFG_TEST_UNSET", std::nullopt);
    struct Case {
        const char* value;
        const char* expanded;
    };
    // A value is replaced only if it starts with "${" and ends with "}". With "||", the fallback
    // runs from the first "||" to the final brace, so "a||b" and "a}b" come out whole. A variable
    // that is set but empty takes the fallback just like an unset one.
    const Case cases[] = {
        {"${QV_CFG_TEST_SET}", "value"},
        {"${QV_CFG_TEST_UNSET}", ""},
        {"${QV_CFG_TEST_EMPTY}", ""},
        {"${QV_CFG_TEST_SET||fb}", "value"},
        {"${QV_CFG_TEST_UNSET||fb}", "fb"},
        {"${QV_CFG_TEST_EMPTY||fb}", "fb"},
        {"${QV_CFG_TEST_UNSET||}", ""},
        {"${QV_CFG_TEST_UNSET||a||b}", "a||b"},
        {"${QV_CFG_TEST_UNSET||a}b}", "a}b"},
        {"${QV_CFG_TEST_SET}b}", "value"},  // the name ends at the first "}"
        {"x${QV_CFG_TEST_SET}", "x${QV_CFG_TEST_SET}"},
        {"${QV_CFG_TEST_SET}x", "${QV_CFG_TEST_SET}x"},
        {"$QV_CFG_TEST_SET", "$QV_CFG_TEST_SET"},
        {"${}", ""},
        {"${", "${"},
        {"}", "}"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(settings::ExpandEnv(c.value), c.expanded);
    }
}

TEST(ParseIniFile, IncludesRelativeLowerCasedFiles) {
    const TempDir dir;
    // The include stands inside [s], yet the included file starts in "default", so its b =
    // inc-default lands there. Afterwards this file carries on in [s], where c goes. The later
    // line wins: b becomes "inc", while d is set again after the include and ends as "main".
    const std::string main = dir.Write("main.conf",
                                       "a = main\n"
                                       "[s]\n"
                                       "b = main\n"
                                       "Include \"Sub/Extra.CONF\"\n"
                                       "c = main\n"
                                       "d = main\n");
    dir.Write("sub/extra.conf",
              "a = inc\n"
              "b = inc-default\n"
              "[s]\n"
              "b = inc\n"
              "d = inc\n"
              "include nested.conf\n");
    // This is found because a relative include starts from the directory of the file that contains
    // it, here sub, not from that of main.conf.
    dir.Write("sub/nested.conf", "[n]\nk = nested");
    const auto parsed = settings::ParseIniFile(main);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value(), (Sections{
                                  {"default", {{"a", "inc"}, {"b", "inc-default"}}},
                                  {"s", {{"b", "inc"}, {"c", "main"}, {"d", "main"}}},
                                  {"n", {{"k", "nested"}}},
                              }));
}

TEST(ParseIniFile, IncludesAbsolutePathsAndTheSameFileTwice) {
    const TempDir dir;
    const std::string shared = dir.Write("shared.conf", "k = shared\n");
    // The first include has finished before the second begins, so reading the file twice is no
    // cycle. Its key goes to "default" both times, and [s] gets no keys and does not appear.
    const std::string main = dir.Write("main.conf", "include " + shared + "\n[s]\ninclude shared.conf\n");
    const auto parsed = settings::ParseIniFile(main);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value(), (Sections{{"default", {{"k", "shared"}}}}));
}

TEST(ParseIniFile, StopsOnIncludesNestedTooDeepAndOnEndlessFiles) {
    const TempDir dir;
    const std::string d = dir.path();
    // 100 files each including the next: no cycle, but deeper than any real configuration.
    for (int i = 0; i < 100; ++i) {
        dir.Write("n" + std::to_string(i) + ".conf", "include n" + std::to_string(i + 1) + ".conf\n");
    }
    dir.Write("n100.conf", "k = v\n");
    const auto deep = settings::ParseIniFile(d + "/n0.conf");
    ASSERT_FALSE(deep.ok());
    // Files n0 to n63 make 64 levels, so n64 is the first one refused.
    EXPECT_EQ(deep.error().text, "include " + d + "/n64.conf: includes nested deeper than 64");

    // Starting at n90, the same chain is only 12 files long and parses, so the limit concerns
    // depth and not the files themselves.
    dir.Write("shallow.conf", "include n90.conf\n");
    const auto shallow = settings::ParseIniFile(d + "/shallow.conf");
    ASSERT_TRUE(shallow.ok()) << shallow.error().text;
    EXPECT_EQ(shallow.value(), (Sections{{"default", {{"k", "v"}}}}));

    // This device never reaches an end of file, so the reader has to stop at a size limit of its
    // own.
    const auto endless = settings::ParseIniFile("/dev/zero");
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error().text, "read /dev/zero: file too large");
}

// The text of a file reads as the file does: an include that comes back to
// it is the same cycle, named the same.
TEST(ParseIniText, AnIncludeBackToItsOwnFileIsTheCycleTheFileGives) {
    const TempDir dir;
    const std::string d = dir.path();
    const std::string text = "k = main\ninclude inc.conf\n";
    dir.Write("main.conf", text);
    dir.Write("inc.conf", "include main.conf\n");
    // The path given with the text counts as already being read, so the way back from inc.conf is
    // caught at once. If it did not, main.conf would be read again and the cycle would be named
    // after inc.conf instead.
    const auto from_text = settings::ParseIniText(text, d + "/main.conf");
    const auto from_file = settings::ParseIniFile(d + "/main.conf");
    ASSERT_FALSE(from_text.ok());
    ASSERT_FALSE(from_file.ok());
    EXPECT_EQ(from_text.error().text, "include cycle: " + d + "/main.conf includes itself");
    EXPECT_EQ(from_text.error().text, from_file.error().text);
}

TEST(ParseIniFile, ReportsFailuresWithThePath) {
    const TempDir dir;
    const std::string d = dir.path();
    dir.Write("self.conf", "include self.conf\n");
    dir.Write("a.conf", "k = a\ninclude b.conf\n");
    dir.Write("b.conf", "include a.conf\n");
    dir.Write("bad-include.conf", "k = v\ninclude broken.conf\n");
    dir.Write("broken.conf", "oops\n");
    dir.Write("missing-include.conf", "include missing.conf\n");
    // A directory can be opened for reading but not read, so its message starts with "read", while
    // the link to itself fails at "open".
    std::filesystem::create_directory(d + "/folder.conf");
    std::filesystem::create_symlink(d + "/loop.conf", d + "/loop.conf");
    struct Case {
        std::string file;
        std::string error;
    };
    // A cycle is named after the file that is returned to, a.conf here, although b.conf holds the
    // offending include. A missing include is likewise reported by its own path, not by that of
    // the including file.
    const Case cases[] = {
        {"self.conf", "include cycle: " + d + "/self.conf includes itself"},
        {"a.conf", "include cycle: " + d + "/a.conf includes itself"},
        {"bad-include.conf", "read the content error: \"oops\", should key = val"},
        {"missing-include.conf", "open " + d + "/missing.conf: no such file or directory"},
        {"missing.conf", "open " + d + "/missing.conf: no such file or directory"},
        {"folder.conf", "read " + d + "/folder.conf: is a directory"},
        {"loop.conf", "open " + d + "/loop.conf: too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto parsed = settings::ParseIniFile(d + "/" + c.file);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().text, c.error);
    }
}

}  // namespace
