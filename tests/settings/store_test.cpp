/*
 * Checks lookups in the store that holds a parsed config, and the boolean and integer parsers
 * behind the typed ones. A plain key is tried in the section named after the framework's run mode
 * and then in "default". The store does not keep that mode but takes it from the shared settings
 * at lookup time, so tests set it through MutableFramework() before they call Get, and the fixture
 * resets it. The last test replaces the current store while other threads read it.
 */
#include "settings/store.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/framework.hpp"
#include "settings/ini.hpp"
#include "settings/testing.hpp"

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { settings::ResetForTest(); }
    void TearDown() override { settings::ResetForTest(); }

    // ASSERT cannot be used in a function that returns a value. A failed parse is therefore
    // recorded and an empty store returned, so value() is not called on an error.
    static settings::Store parse(const std::string& text) {
        auto parsed = settings::ParseIniText(text, "app.conf");
        EXPECT_TRUE(parsed.ok()) << parsed.error().text;
        return settings::Store(parsed.ok() ? parsed.value() : settings::Sections{});
    }
};

TEST_F(StoreTest, StringLookupTriesTheRunModeSectionFirst) {
    const settings::Store store = parse(
        "redisDb = 1\nredisAddress = default-host\nonlyDefault = d\nempty = \n"
        "[Prod]\nredisDb = 2\nredisAddress =\nonlyProd = p\n"
        "[dev]\nredisDb = 3\n"
        "[other]\nk = o\n");
    struct Case {
        const char* run_mode;
        const char* key;
        const char* value;
    };
    // The form "section::key" names its section outright and ignores the run mode:
    // "default::redisDb" gives 1 although "prod" has 2. Parts after the second are ignored.
    const Case cases[] = {
        {"prod", "redisDb", "2"},
        {"prod", "REDISDB", "2"},
        {"Prod", "redisDb", "2"},  // section names are compared lower-cased
        {"prod", "redisAddress", "default-host"},  // empty in "prod" counts as absent
        {"prod", "onlyDefault", "d"},
        {"prod", "onlyProd", "p"},
        {"dev", "onlyProd", ""},
        {"dev", "redisDb", "3"},
        {"test", "redisDb", "1"},
        {"prod", "k", ""},  // sections named otherwise are never read
        {"prod", "other::k", "o"},
        {"prod", "OTHER::K", "o"},
        {"prod", "other::k::ignored", "o"},
        {"prod", "default::redisDb", "1"},
        {"prod", "missing::k", ""},
        {"prod", "missing", ""},
        {"prod", "empty", ""},
        {"prod", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.run_mode) + " " + c.key);
        // The store was built before this line, yet the next lookup follows the new mode.
        settings::MutableFramework().RunMode = c.run_mode;
        EXPECT_EQ(store.Get(c.key), c.value);
    }
}

TEST_F(StoreTest, EmptyKeyIsNeverFound) {
    // The parser does keep this value, under the empty key in "default", so it is the lookup that
    // refuses to return it.
    const settings::Store store = parse("= hidden\n");
    EXPECT_EQ(store.Get(""), "");
    EXPECT_EQ(store.Get("default::"), "");
    EXPECT_EQ(store.Get("::"), "");
}

TEST_F(StoreTest, StringWithDefaultAndList) {
    settings::MutableFramework().RunMode = "prod";
    const settings::Store store = parse("name = n\nlist = a;b;;c\none = a\ntrailing = a;\nempty =\n[prod]\nlist =\n");
    EXPECT_EQ(store.Get("name", "fb"), "n");
    EXPECT_EQ(store.Get("empty", "fb"), "fb");
    EXPECT_EQ(store.Get("missing", "fb"), "fb");
    using List = std::vector<std::string>;
    // The empty list in [prod] counts as absent, so the one in "default" is split. Splitting keeps
    // empty parts, in the middle and at the end, but an empty value gives no elements rather than
    // one empty element.
    EXPECT_EQ(store.GetList("list"), (List{"a", "b", "", "c"}));
    EXPECT_EQ(store.GetList("one"), (List{"a"}));
    EXPECT_EQ(store.GetList("trailing"), (List{"a", ""}));
    EXPECT_EQ(store.GetList("empty"), List{});
    EXPECT_EQ(store.GetList("missing"), List{});
}

TEST(ParseBool, AcceptsExactlyTheTable) {
    for (const char* word : {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "Y", "y", "ON", "on", "On"}) {
        SCOPED_TRACE(word);
        const auto parsed = settings::ParseBool(word);
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        EXPECT_TRUE(parsed.value());
    }
    for (const char* word : {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "N", "n", "OFF", "off", "Off"}) {
        SCOPED_TRACE(word);
        const auto parsed = settings::ParseBool(word);
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        EXPECT_FALSE(parsed.value());
    }
    // Only the listed spellings count, so this is not a comparison that ignores case, and neither
    // spaces nor quotes are stripped.
    for (const char* word : {"", "tRUE", "yES", "oN", "2", "00", " on", "on ", "enabled", "\"true\""}) {
        SCOPED_TRACE(word);
        const auto parsed = settings::ParseBool(word);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().text, "parsing \"" + std::string(word) + "\": invalid syntax");
    }
}

TEST(ParseInt, AcceptsOnlyPlainDecimal) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;  // nullopt: must fail
    };
    // The two ends of the 64-bit range are accepted and one step beyond either fails instead of
    // wrapping. A leading zero does not mean octal, and one sign at most is allowed.
    const Case cases[] = {
        {"0", 0}, {"-5", -5}, {"+7", 7}, {"007", 7}, {"8080", 8080},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-7", std::nullopt},
        {"--7", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt}, {"7.0", std::nullopt},
        {"0x10", std::nullopt}, {"1e3", std::nullopt}, {"abc", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = settings::ParseInt(c.text);
        if (c.value) {
            ASSERT_TRUE(parsed.ok()) << parsed.error().text;
            EXPECT_EQ(parsed.value(), *c.value);
        } else {
            EXPECT_FALSE(parsed.ok());
        }
    }
    EXPECT_EQ(settings::ParseInt("abc").error().text, "parsing \"abc\": invalid syntax");
    EXPECT_EQ(settings::ParseInt("9223372036854775808").error().text,
              "parsing \"9223372036854775808\": value out of range");
}

TEST_F(StoreTest, TypedLookupsSkipInvalidRunModeValues) {
    settings::MutableFramework().RunMode = "prod";
    const settings::Store store = parse(
        "port = 5\nbadPort = x\nflag = off\nbadFlag = maybe\nonlyProdPort = 1\n"
        "[prod]\nport = seven\nbadPort = also-bad\nflag = maybe\nbadFlag = nope\nprodPort = 9\nprodFlag = yes\n"
        "onlyProdPort = \n");
    // "seven" in [prod] does not parse, so the lookup moves on to "default" and finds 5.
    EXPECT_EQ(store.GetInt("port").value(), 5);
    EXPECT_EQ(store.GetInt("prodPort").value(), 9);
    EXPECT_EQ(store.GetInt("onlyProdPort").value(), 1);
    // With both sections invalid, the error quotes the value from "default", not "also-bad" from
    // [prod].
    EXPECT_EQ(store.GetInt("badPort").error().text, "parsing \"x\": invalid syntax");
    EXPECT_EQ(store.GetInt("missing").error().text, "parsing \"\": invalid syntax");
    EXPECT_EQ(store.GetInt("badPort", 8080), 8080);
    EXPECT_EQ(store.GetInt("port", 8080), 5);

    EXPECT_FALSE(store.GetBool("flag").value());
    EXPECT_TRUE(store.GetBool("prodFlag").value());
    EXPECT_EQ(store.GetBool("badFlag").error().text, "parsing \"maybe\": invalid syntax");
    EXPECT_EQ(store.GetBool("missing").error().text, "parsing \"\": invalid syntax");
    EXPECT_TRUE(store.GetBool("badFlag", true));
    // A valid false is a found value, so the fallback of true is not used.
    EXPECT_FALSE(store.GetBool("flag", true));
}

TEST_F(StoreTest, CurrentStoreIsReplacedWholeWhileReadersRun) {
    // This reference is taken before any replacement and used again at the end. It has to stay
    // valid because callers may hold it across loads, so the content is replaced and not the
    // object.
    const settings::Store& current = settings::CurrentStore();
    EXPECT_EQ(current.Get("k"), "");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string value = settings::CurrentStore().Get("k");
                // The empty string is allowed because a reader may run before the first
                // replacement.
                if (value != "" && value != "a" && value != "b") ++bad;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        settings::ReplaceCurrentStore({{"default", {{"k", i % 2 == 0 ? "a" : "b"}}}});
    }
    // The readers loop until they see this, so joining them first would never return.
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(&current, &settings::CurrentStore());
    // The last round has i = 199, which is odd, so "b" is the final value.
    EXPECT_EQ(current.Get("k"), "b");
}

}  // namespace
