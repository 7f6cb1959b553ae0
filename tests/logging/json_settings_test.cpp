/*
 * Parses settings text and reads typed values from it, checking both results and exact error
 * texts. Errors come at two stages: Parse rejects malformed JSON and gives the place, while a
 * value of the wrong type passes Parse and is refused only by the getter asked for it. Getters
 * write into a variable that the caller has filled with its default, and look keys up without
 * regard to case.
 */
#include "logging/json_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(JsonSettings, ReadsKnownKeysWithoutRegardToCase) {
    const auto parsed = logging::JsonSettings::Parse(
        R"( {"FileName":"/x/\u00e9\"q\".log", "MAXLINES": 12, "daily":false, "extra":{"a":[1,2,{"b":null}]},
             "perm":"0600", "level": -1, "maxsize": null} )");
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    std::string filename;
    // The starting values differ from the expected ones, so a getter that returned success without
    // storing anything would show.
    std::int64_t max_lines = 0;
    std::int64_t max_size = 5;
    std::int64_t level = 7;
    bool daily = true;
    std::string perm;
    EXPECT_TRUE(parsed.value().GetString("filename", filename).ok());
    EXPECT_TRUE(parsed.value().GetInt("maxlines", max_lines).ok());
    EXPECT_TRUE(parsed.value().GetInt("maxsize", max_size).ok());  // null keeps the default
    EXPECT_TRUE(parsed.value().GetInt("level", level).ok());
    EXPECT_TRUE(parsed.value().GetBool("daily", daily).ok());
    EXPECT_TRUE(parsed.value().GetString("perm", perm).ok());
    EXPECT_EQ(filename, "/x/\xC3\xA9\"q\".log");
    EXPECT_EQ(max_lines, 12);
    EXPECT_EQ(max_size, 5);
    EXPECT_EQ(level, -1);
    EXPECT_FALSE(daily);
    EXPECT_EQ(perm, "0600");
}

TEST(JsonSettings, SurrogateEscapesPairUpOrBecomeTheReplacementCharacter) {
    // The pair combines as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8. A lone
    // half becomes U+FFFD, and the character after it is kept. In the last case the literal is
    // split because "A" is a hex digit and would otherwise be read as part of \xBD.
    const std::pair<std::string, std::string> cases[] = {
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a pair: one code point
        {R"(\ud83dx)", "\xEF\xBF\xBDx"},          // high surrogate alone
        {R"(\ude00x)", "\xEF\xBF\xBDx"},          // low surrogate alone
        {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},  // high followed by no low one
    };
    for (const auto& [escaped, expected] : cases) {
        SCOPED_TRACE(escaped);
        const auto parsed = logging::JsonSettings::Parse(R"({"filename":")" + escaped + R"("})");
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        std::string filename;
        EXPECT_TRUE(parsed.value().GetString("filename", filename).ok());
        EXPECT_EQ(filename, expected);
    }
}

TEST(JsonSettings, LastMatchingKeyWins) {
    // Both spellings name the same key, so the later value, 2, replaces the first.
    const auto parsed = logging::JsonSettings::Parse(R"({"level":1,"LEVEL":2})");
    ASSERT_TRUE(parsed.ok());
    std::int64_t level = 7;
    EXPECT_TRUE(parsed.value().GetInt("level", level).ok());
    EXPECT_EQ(level, 2);
}

struct BadCase {
    std::string text;
    std::string error;
};

TEST(JsonSettings, RejectsMalformedTextWithItsPlace) {
    // Offsets count from 0 and point at the character that could not be accepted: in {"a":01} the
    // number ends after the 0, so the 1 at offset 6 is the error. Text that stops early has no
    // offset. In the last case the brackets start at offset 5, so 64 of them are accepted and the
    // one at 69 is too deep.
    const std::vector<BadCase> cases = {
        {"", "invalid settings JSON: unexpected end of input"},
        {"{", "invalid settings JSON: unexpected end of input"},
        {"[]", "invalid settings JSON: settings must be a JSON object at offset 0"},
        {R"({"a":1,})", "invalid settings JSON: expected a string key at offset 7"},
        {R"({"a" 1})", "invalid settings JSON: expected ':' after a key at offset 5"},
        {R"({"a":01})", "invalid settings JSON: expected ',' or '}' in an object at offset 6"},
        {R"({"a":tru})", "invalid settings JSON: expected a value at offset 5"},
        {R"({"a":"x\q"})", "invalid settings JSON: invalid escape in a string at offset 8"},
        {"{\"a\":\"x\ny\"}", "invalid settings JSON: control character in a string at offset 7"},
        {R"({} x)", "invalid settings JSON: unexpected text after the object at offset 3"},
        {std::string(100, '[') , "invalid settings JSON: settings must be a JSON object at offset 0"},
        {"{\"a\":" + std::string(100, '['), "invalid settings JSON: nesting too deep at offset 69"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = logging::JsonSettings::Parse(c.text);
        // Must stop the test here, because the error text is read next.
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().text, c.error);
    }
}

TEST(JsonSettings, RejectsValuesOfTheWrongType) {
    // Each value is well formed but has the wrong type for the getter used below. "big" shows that
    // a number written with an exponent is not taken as an integer, even though 1e3 is whole.
    const auto parsed = logging::JsonSettings::Parse(R"({"maxlines":1.5,"daily":"yes","filename":3,"big":1e3})");
    ASSERT_TRUE(parsed.ok());
    std::int64_t number = 0;
    bool flag = false;
    std::string text;
    const auto lines = parsed.value().GetInt("maxlines", number);
    ASSERT_FALSE(lines.ok());
    // The message repeats a number as part of the error, but for a string it names only the type.
    EXPECT_EQ(lines.error().text, "settings key \"maxlines\" must be an integer, not the number 1.5");
    const auto daily = parsed.value().GetBool("daily", flag);
    ASSERT_FALSE(daily.ok());
    EXPECT_EQ(daily.error().text, "settings key \"daily\" must be true or false, not a string");
    const auto filename = parsed.value().GetString("filename", text);
    ASSERT_FALSE(filename.ok());
    EXPECT_EQ(filename.error().text, "settings key \"filename\" must be a string, not the number 3");
    EXPECT_FALSE(parsed.value().GetInt("big", number).ok());
}

}  // namespace
