/*
 * Checks the text helpers mostly through tables of inputs and expected results, chosen at the
 * borders where a rule changes: the neighbours of the letter ranges, the first and last code point
 * of each UTF-8 width, empty text. SCOPED_TRACE names the row at fault when a check inside a loop
 * fails. Where a helper appends, the target often holds text already, which shows that it is kept.
 * The functions that end the process run in a child through EXPECT_EXIT.
 */
#include "base/text.hpp"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(EqualsIgnoreCase, MatchesLettersOfEitherCaseOnly) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // Upper and lower case differ by 0x20, but so do '-' (0x2D) and '\r' (0x0D), or '^' (0x5E) and
    // '~' (0x7E). Ignoring that bit without first checking for a letter would call them equal. The
    // last two rows are letter pairs in Latin-1, which must stay different as well.
    const std::vector<Case> cases = {
        {"Content-Length", "content-LENGTH", true},
        {"cOnTeNt-LeNgTh", "CoNtEnT-lEnGtH", true},
        {"", "", true},
        {"Host", "Hosts", false},
        {"Host", "Hast", false},
        // Pairs that differ only in the bit that tells the cases of letters apart.
        {"Keep-Alive", "Keep\rAlive", false},
        {"^", "~", false},
        {"@", "`", false},
        {"[", "{", false},
        {"\x7f", "_", false},
        {"\xc0", "\xe0", false},
        {"\xc9", "\xe9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
        EXPECT_EQ(base::EqualsIgnoreCase(c.a, c.b), c.equal);
        // Swapped operands must agree, so a check made on one side only would show.
        EXPECT_EQ(base::EqualsIgnoreCase(c.b, c.a), c.equal);
    }
}

TEST(LowerAscii, LowersAsciiLettersOnly) {
    // '@' and '[' are the direct neighbours of 'A' and 'Z' and must stay as they are, as must the
    // two bytes of the UTF-8 capital \xC3\x89.
    EXPECT_EQ(base::LowerAscii("RunMode=PROD [Sec] \xC3\x89@Z"), "runmode=prod [sec] \xC3\x89@z");
    EXPECT_EQ(base::LowerAscii(""), "");
}

TEST(Trim, EachVariantRemovesItsOwnSetFromBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view space_tab;
        std::string_view space;
    };
    // Trimming stops at the first character outside the set. In "\r\n value \v\f" the outermost
    // characters are neither space nor tab, so TrimSpaceTab leaves even the inner spaces, and in "
    // \n x" it removes just the first space.
    const std::vector<Case> cases = {
        {"", "", ""},
        {" \t ", "", ""},
        {"\t a b \t", "a b", "a b"},
        {"\r\n value \v\f", "\r\n value \v\f", "value"},
        {" \n x", "\n x", "x"},
        {"x", "x", "x"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // only ASCII white space counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::Quoted(c.text));
        EXPECT_EQ(base::TrimSpaceTab(c.text), c.space_tab);
        EXPECT_EQ(base::TrimSpace(c.text), c.space);
    }
}

TEST(IsToken, AcceptsOnlyNonEmptyRunsOfTokenCharacters) {
    // The list holds 77 characters and is the reference for the loop below: each of the 256 byte
    // values must be accepted exactly when it occurs here, so NUL, separators and bytes from 0x80
    // up are refused.
    const std::string every_token_char =
        "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    EXPECT_TRUE(base::IsToken(every_token_char));
    EXPECT_FALSE(base::IsToken(""));
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        SCOPED_TRACE(byte);
        EXPECT_EQ(base::IsToken(std::string_view(&c, 1)), every_token_char.find(c) != std::string::npos);
    }
}

TEST(HexValue, ReadsDigitsOfEitherCaseAndRefusesEverythingElse) {
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        SCOPED_TRACE(byte);
        // A character's position in the digit string is its value. Decimal digits are found in
        // both strings at the same place, letters in one of them, and what is in neither keeps -1.
        int want = -1;
        if (const auto lower = base::kHexLower.find(c); lower != std::string_view::npos) want = static_cast<int>(lower);
        if (const auto upper = base::kHexUpper.find(c); upper != std::string_view::npos) want = static_cast<int>(upper);
        EXPECT_EQ(base::HexValue(c), want);
    }
}

// Empty text counts as all digits, so a caller that needs a number has to check for emptiness
// itself.
TEST(AllDigits, OnlyAsciiDecimalDigits) {
    const std::pair<std::string_view, bool> cases[] = {
        {"0123456789", true}, {"", true}, {"12a", false}, {" 1", false}, {"-1", false}, {"+1", false},
        {"\xd9\xa1", false},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
    };
    for (const auto& [text, all] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base::AllDigits(text), all);
    }
}

TEST(AppendDecimal, WritesEveryWidthAndSignInFull) {
    std::string out = "n=";
    // The smallest value has no positive counterpart in 64 bits, so negating it as a signed number
    // would overflow.
    base::AppendDecimal(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    base::AppendDecimal(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    base::AppendDecimal(out, 0);
    out += ' ';
    // std::int8_t is a character type in common libraries; it must still come out as the number
    // -128, not as one byte.
    base::AppendDecimal(out, static_cast<std::int8_t>(-128));
    EXPECT_EQ(out, "n=-9223372036854775808 18446744073709551615 0 -128");
}

TEST(TwoDigits, KeepsTheLastTwoDigitsWithALeadingZero) {
    // 2024 gives "24", the remainder after division by 100, which suits two-digit years.
    const std::vector<std::pair<int, std::string_view>> cases = {{0, "00"}, {7, "07"}, {59, "59"}, {2024, "24"}};
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value);
        std::string out = "x";
        base::AppendTwoDigits(out, value);
        EXPECT_EQ(out, "x" + std::string(want));
        // The third '-' has to survive: exactly two characters are written, with no terminator,
        // and the returned pointer stands just behind them.
        char buffer[3] = {'-', '-', '-'};
        EXPECT_EQ(base::PutTwoDigits(buffer, value), buffer + 2);
        EXPECT_EQ(std::string_view(buffer, 3), std::string(want) + "-");
    }
    std::string clock = "at ";
    base::AppendClock(clock, 9, 5, 0);
    EXPECT_EQ(clock, "at 09:05:00");
}

// Valid rows sit on the edges of each encoded width and on both sides of the surrogate gap (0xD7FF
// and 0xE000). For \xC3\xA9 the lead byte gives 3 and the next one 0x29, so the value is 3 * 64 +
// 0x29 = 0xE9.
TEST(DecodeUtf8, ReadsOneRuneAndRejectsWhatIsNotUtf8ByteByByte) {
    struct Case {
        std::string text;
        std::size_t at;
        std::optional<char32_t> value;  // nullopt: invalid, covering one byte
        // A rejected sequence covers one byte however long it looks, so a caller stepping by size
        // looks at the following byte afresh.
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"A", 0, U'A', 1},
        {"\0"s, 0, U'\0', 1},
        {"\x7F", 0, 0x7F, 1},
        {"\xC2\x80", 0, 0x80, 2},
        {"x\xC3\xA9", 1, 0xE9, 2},
        {"\xDF\xBF", 0, 0x7FF, 2},
        {"\xE0\xA0\x80", 0, 0x800, 3},
        {"\xED\x9F\xBF", 0, 0xD7FF, 3},
        {"\xEE\x80\x80", 0, 0xE000, 3},
        {"\xEF\xBF\xBF", 0, 0xFFFF, 3},
        {"\xF0\x90\x80\x80", 0, 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
        {"\x80", 0, std::nullopt, 1},                  // continuation byte first
        {"\xBF", 0, std::nullopt, 1},
        {"\xC0\x80", 0, std::nullopt, 1},              // overlong NUL
        {"\xC1\xBF", 0, std::nullopt, 1},              // overlong
        {"\xE0\x9F\xBF", 0, std::nullopt, 1},          // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", 0, std::nullopt, 1},      // overlong four-byte form
        {"\xED\xA0\x80", 0, std::nullopt, 1},          // lone high surrogate
        {"\xED\xBF\xBF", 0, std::nullopt, 1},          // lone low surrogate
        {"\xED\xA0\xBD\xED\xB8\x80", 0, std::nullopt, 1},  // an encoded surrogate pair
        {"\xF4\x90\x80\x80", 0, std::nullopt, 1},      // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, std::nullopt, 1},
        {"\xFF", 0, std::nullopt, 1},
        {"\xC3", 0, std::nullopt, 1},                  // cut off by the end
        {"\xE2\x82", 0, std::nullopt, 1},
        {"\xF0\x9F\x98", 0, std::nullopt, 1},
        {"\xC3(", 0, std::nullopt, 1},                 // not a continuation byte
        {"\xE2\x28\xA1", 0, std::nullopt, 1},
        {"\xF0\x9F\x98\xC0", 0, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::Quoted(c.text) + " at " + std::to_string(c.at));
        const base::Utf8Rune rune = base::DecodeUtf8(c.text, c.at);
        EXPECT_EQ(rune.valid, c.value.has_value());
        // Invalid input yields U+FFFD, which can also occur in valid text, so only the valid flag
        // tells the two apart.
        EXPECT_EQ(rune.value, c.value.value_or(0xFFFD));
        EXPECT_EQ(rune.size, c.size);
    }
}

TEST(AppendUtf8, EncodesEachWidthAndReplacesWhatIsNoCodePoint) {
    // Surrogates and values past 0x10FFFF come out as \xEF\xBF\xBD, the encoding of U+FFFD. The s
    // suffix on "\0" keeps the NUL; a plain literal would turn into an empty string.
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {0, "\0"s},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& [code_point, want] : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(code_point));
        std::string out;
        base::AppendUtf8(out, code_point);
        EXPECT_EQ(out, want);
    }
}

TEST(Quoted, EscapesControlsInvalidBytesAndTheChosenRunes) {
    using base::EscapedRunes;
    // The same text is quoted under two rules: the second column is what the default gives, the
    // third what kFormatsAndNoncharacters gives.
    struct Case {
        std::string text;
        std::string spaces_and_formats;
        std::string formats_and_noncharacters;
    };
    const std::vector<Case> cases = {
        {"", R"("")", R"("")"},
        {"plain 7 /data/repo/a/logs/a.log 'b'", R"("plain 7 /data/repo/a/logs/a.log 'b'")",
         R"("plain 7 /data/repo/a/logs/a.log 'b'")"},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
        {"\0\x01\x1f\x7f"s, R"("\x00\x01\x1f\x7f")", R"("\x00\x01\x1f\x7f")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8, one escape each.
        {"\xff", R"("\xff")", R"("\xff")"},
        {"\xC3", R"("\xc3")", R"("\xc3")"},
        {"\xC3(", R"("\xc3(")", R"("\xc3(")"},
        {"\xC0\xAF", R"("\xc0\xaf")", R"("\xc0\xaf")"},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
        {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"},
        // Runes both escape.
        {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")", R"("\u0080\u0085\u009f")"},
        {"\xC2\xAD", R"("\u00ad")", R"("\u00ad")"},
        {"\xE2\x80\x8B\xE2\x80\x8F", R"("\u200b\u200f")", R"("\u200b\u200f")"},
        {"\xE2\x80\xA8\xE2\x80\xAE", R"("\u2028\u202e")", R"("\u2028\u202e")"},
        {"\xE2\x81\xA0\xE2\x81\xA4", R"("\u2060\u2064")", R"("\u2060\u2064")"},
        {"\xEF\xBB\xBF" "7", R"("\ufeff7")", R"("\ufeff7")"},
        // Runes only one of the two escapes.
        {"\xC2\xA0", R"("\u00a0")", "\"\xC2\xA0\""},
        {"\xC2\xA1", "\"\xC2\xA1\"", "\"\xC2\xA1\""},
        {"\xE2\x80\x80\xE2\x80\x8A", R"("\u2000\u200a")", "\"\xE2\x80\x80\xE2\x80\x8A\""},
        {"\xE2\x80\xAF", R"("\u202f")", "\"\xE2\x80\xAF\""},
        {"\xE2\x81\x9F", R"("\u205f")", "\"\xE2\x81\x9F\""},
        {"\xE3\x80\x80", R"("\u3000")", "\"\xE3\x80\x80\""},
        {"\xEF\xBF\xB9\xEF\xBF\xBB", R"("\ufff9\ufffb")", "\"\xEF\xBF\xB9\xEF\xBF\xBB\""},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "\"\xEF\xBF\xBE\xEF\xBF\xBF\"", R"("\ufffe\uffff")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spaces_and_formats);
        EXPECT_EQ(base::Quoted(c.text), c.spaces_and_formats);
        EXPECT_EQ(base::Quoted(c.text, EscapedRunes::kFormatsAndNoncharacters), c.formats_and_noncharacters);
        // The text before the quotes must be kept, so AppendQuoted adds to the string and does not
        // overwrite it.
        std::string appended = "x=";
        base::AppendQuoted(appended, c.text);
        EXPECT_EQ(appended, "x=" + c.spaces_and_formats);
    }
}

TEST(Quoted, AnotherQuoteCharacterIsTheOneEscaped) {
    std::string out;
    // With ' as the quote, the double quotes pass unchanged, while the backslash is still escaped.
    base::AppendQuoted(out, "it's \"x\"\\", base::EscapedRunes::kSpacesAndFormats, '\'');
    EXPECT_EQ(out, R"('it\'s "x"\\')");
}

TEST(AppendHtmlEscaped, EscapesTheFiveMarkupCharactersOnly) {
    std::string out = "<p>";
    // The quotes become numeric references, the other three named ones. The s suffix carries the
    // trailing NUL into the input, and it must pass through, as must the two bytes of the UTF-8
    // letter.
    base::AppendHtmlEscaped(out, "a&b<c>d\"e'f/\xC3\xA9\0"s);
    EXPECT_EQ(out, "<p>a&amp;b&lt;c&gt;d&#34;e&#39;f/\xC3\xA9\0"s);
}

TEST(ErrnoText, GivesTheSystemTextLowerCasedOrAsIs) {
    EXPECT_EQ(base::ErrnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(base::ErrnoText(EACCES), "permission denied");
    EXPECT_EQ(base::ErrnoText(ENOENT, base::FirstLetter::kAsIs), "No such file or directory");
    // No error has this number, so the C library's generic wording is used; it goes through the
    // same lowering of the first letter.
    EXPECT_EQ(base::ErrnoText(123456), "unknown error 123456");
    EXPECT_EQ(base::ErrnoText(123456, base::FirstLetter::kAsIs), "Unknown error 123456");
}

TEST(LowerFirstLetter, ChangesOnlyAnUpperCaseAsciiFirstLetter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"Connection refused", "connection refused"}, {"eOF", "eOF"}, {"1A", "1A"}, {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"}};
    // Each pair is copied on purpose: LowerFirstLetter changes its argument in place, and the
    // table is const.
    for (auto [text, want] : cases) {
        SCOPED_TRACE(want);
        base::LowerFirstLetter(text);
        EXPECT_EQ(text, want);
    }
}

TEST(DateNames, AreTheCLocaleAbbreviationsInCalendarOrder) {
    // strftime takes %a and %b from the LC_TIME locale, so it is pinned to "C" first. Day 0 is
    // Sunday and month 0 is January in std::tm, and the tables have to follow that order.
    ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
    for (int day = 0; day < 7; ++day) {
        std::tm parts{};
        parts.tm_wday = day;
        char text[8];
        const std::size_t n = std::strftime(text, sizeof text, "%a", &parts);
        EXPECT_EQ(base::kDayNames[static_cast<std::size_t>(day)], std::string_view(text, n));
    }
    for (int month = 0; month < 12; ++month) {
        std::tm parts{};
        parts.tm_mon = month;
        char text[8];
        const std::size_t n = std::strftime(text, sizeof text, "%b", &parts);
        EXPECT_EQ(base::kMonthNames[static_cast<std::size_t>(month)], std::string_view(text, n));
    }
}

TEST(CleanPath, RemovesDotsAndSlashesLexically) {
    struct Case {
        std::string_view path;
        bool rooted;
        std::string_view clean;
    };
    // With rooted set, the path is treated as starting at "/" and a ".." there is dropped:
    // "a/../../b" goes from a to the root, stays there, and ends as "/b". Without it, leading ".."
    // parts that cannot be resolved are kept, so "a/../.." gives "..", and nothing left gives ".".
    // A leading slash in the path counts even when rooted is false. "..." and "b.." are ordinary
    // names.
    const Case cases[] = {
        {"/a//b/./c/", true, "/a/b/c"},      {"/a/b/../../..", true, "/"},      {"/../etc", true, "/etc"},
        {"a/../../b", true, "/b"},           {"", true, "/"},                   {"/...", true, "/..."},
        {"/a/b..", true, "/a/b.."},          {"a/b/../c", false, "a/c"},        {"../../a", false, "../../a"},
        {"a/../..", false, ".."},            {"../a/../..", false, "../.."},    {"", false, "."},
        {"./", false, "."},                  {"a/..", false, "."},              {"logs/./x.log", false, "logs/x.log"},
        {"/var/log/../tmp/", false, "/var/tmp"},
    };
    // One string serves the whole table and starts out filled, so CleanPath has to replace its
    // contents, not append to them.
    std::string out = "left over from before";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.rooted ? " rooted" : ""));
        base::CleanPath(c.path, c.rooted, out);
        EXPECT_EQ(out, c.clean);
    }
}

TEST(SplitHostPort, TakesTheLastColonAndBracketedHosts) {
    struct Case {
        std::string_view address;
        std::string_view host;
        std::string_view port;
    };
    // Brackets are removed from the host and let it contain colons: "[::1]:6379" gives "::1" and
    // "6379". Either part may be empty without an error, so callers that need both must check.
    const std::vector<Case> cases = {
        {"127.0.0.1:6379", "127.0.0.1", "6379"},
        {"redis.internal:7000", "redis.internal", "7000"},
        {"[::1]:6379", "::1", "6379"},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
        {"[]:1", "", "1"},
        {":6379", "", "6379"},
        {"host:", "host", ""},
        {":", "", ""},
        {"127.0.0.1:redis", "127.0.0.1", "redis"},  // the port is not checked here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto split = base::SplitHostPort(c.address);
        ASSERT_TRUE(split.ok()) << split.error().text;
        EXPECT_EQ(split.value().host, c.host);
        EXPECT_EQ(split.value().port, c.port);
        // Views into the address, not copies.
        EXPECT_GE(split.value().port.data(), c.address.data());
        EXPECT_LE(split.value().port.data() + split.value().port.size(), c.address.data() + c.address.size());
    }
}

TEST(SplitHostPort, NamesTheCauseOfEachRejection) {
    struct Case {
        std::string_view address;
        std::string_view error;
    };
    // A host with colons needs brackets, since "::1:6379" does not show where the host ends. Text
    // after the bracket that does not begin with a colon, as in "[::1]6379", counts as a missing
    // port. Only the error for an empty address leaves out the "address ...:" part.
    const std::vector<Case> cases = {
        {"", "missing address"},
        {"localhost", "address localhost: missing port in address"},
        {"::1", "address ::1: too many colons in address"},
        {"::1:6379", "address ::1:6379: too many colons in address"},
        {"[::1]", "address [::1]: missing port in address"},
        {"[::1]6379", "address [::1]6379: missing port in address"},
        {"[::1]:63:79", "address [::1]:63:79: too many colons in address"},
        {"[::1:6379", "address [::1:6379: missing ']' in address"},
        {"[a[b]:1", "address [a[b]:1: unexpected '[' in address"},
        {"[a]:[1", "address [a]:[1: unexpected '[' in address"},
        {"a[b:6379", "address a[b:6379: unexpected '[' in address"},
        {"a]b:6379", "address a]b:6379: unexpected ']' in address"},
        {"[a]:1]", "address [a]:1]: unexpected ']' in address"},
        {"a:b]", "address a:b]: unexpected ']' in address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto split = base::SplitHostPort(c.address);
        ASSERT_FALSE(split.ok());
        EXPECT_EQ(split.error().text, c.error);
    }
}

TEST(ExitWithText, WritesTheWholeTextAndALineFeedThenExitsWithStatusOne) {
    // A pattern given as a string may match anywhere in the child's error output, so ^ and $ are
    // needed to show that nothing comes before or after the text.
    EXPECT_EXIT(base::ExitWithText("the target config file: /x don't exist"), testing::ExitedWithCode(1),
                "^the target config file: /x don't exist\n$");
    // Empty text still produces the line feed.
    EXPECT_EXIT(base::ExitWithText(""), testing::ExitedWithCode(1), "^\n$");
}

}  // namespace
