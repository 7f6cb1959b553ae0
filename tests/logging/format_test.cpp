/*
 * Checks the text formatting behind log lines with tables of inputs and exact results.
 * AppendMessage turns a message and its arguments into text, AppendDefault writes one argument in
 * its plain form, and the JSON escaping helpers prepare text for quoting. Formatting mistakes
 * never fail: they leave a mark such as %!d(MISSING) in the output, so the tables pin those marks
 * too.
 */
#include "logging/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/logging/test_util.hpp"

namespace {

using logging::Arg;

struct MessageCase {
    std::string message;
    std::vector<Arg> args;
    std::string want;
};

TEST(AppendMessage, FormsTheTextFromMessageAndArguments) {
    // Without arguments the message is copied, "%%" included. A message without verbs gets " %v"
    // per argument: "count" with 1 and 2 gives "count 1 2". One holding "%%" is extended even if
    // it has verbs: "%d%% of %s" becomes "%d%% of %s %v %v", 5 and "x" fill the first two, and the
    // added ones report MISSING.
    const std::vector<MessageCase> cases = {
        {"plain", {}, "plain"},
        {"100%% sure, %d", {}, "100%% sure, %d"},  // no arguments: as it is
        {"n=%d", {5}, "n=5"},
        {"%s and %s", {"a", std::string_view("b")}, "a and b"},
        {"count", {1, 2}, "count 1 2"},
        {"ends with a space ", {7}, "ends with a space  7"},
        {"100%% of", {5}, "100% of 5"},
        // Holding "%%", the message is a format that gets " %v" per argument.
        {"%d%% of %s", {5, "x"}, "5% of x %!v(MISSING) %!v(MISSING)"},
        {"%d %d", {1}, "1 %!d(MISSING)"},
        {"%d", {1, "two", 3.5}, "1%!(EXTRA string=two, float64=3.5)"},
        {"%d", {"x"}, "%!d(string=x)"},
        {"%s", {42}, "%!s(int=42)"},
        {"%z", {1u}, "%!z(uint=1)"},
        {"50%", {1}, "50%!(NOVERB)%!(EXTRA int=1)"},
        {"%f|%.2f|%e", {3.14159, 3.14159, 1234.5}, "3.141590|3.14|1.234500e+03"},
        {"%v|%v|%v", {1.0, 1e6, 0.1f}, "1|1e+06|0.1"},
        {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
        {"%q", {65}, "'A'"},
        {"%x|%X|%x|%#x|%o|%b", {255, 255, "hi", 255, 8, 5}, "ff|FF|6869|0xff|10|101"},
        {"%x", {-255}, "-ff"},
        {"%5d|%-5d|%05d|%+d", {42, 42, -42, 3}, "   42|42   |-0042|+3"},
        {"%*d|%-*d|", {4, 7, 3, 1}, "   7|1  |"},
        {"%.3s|%6.2f|%-4s|", {"abcdef", 2.5, "é"}, "abc|  2.50|é   |"},
        {"%t %v", {true, false}, "true false"},
        {"%d %v", {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
         "-9223372036854775808 18446744073709551615"},
        {"%c|%U", {0x263A, 0x263A}, "\xE2\x98\xBA|U+263A"},
        {"%v %f", {std::numeric_limits<double>::infinity(), std::nan("")}, "+Inf NaN"},
        {"%x", {1.5}, "0x1.8p+00"},
        {"%9999999d|%.9999999d", {1, 2}, "%!(BADWIDTH)1|%!(BADPREC)2"},
        {"%*d", {"x", 1}, "%!(BADWIDTH)1"},
        {"%-", {}, "%-"},
        {"%-", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
        {"%\xE2\x98\xBA", {1}, "%!\xE2\x98\xBA(int=1)"},
        {"%\xE2", {1}, "%!\xE2(int=1)"},
    };
    // In the width cases a star takes its number from the arguments, so 4, 7, 3, 1 means 7 in
    // width 4, then 1 in width 3. Padding counts characters, not bytes: the two-byte "é" gets
    // three spaces to fill width 4.
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.message);
        // A new string per case, since the function appends to what is there.
        std::string out;
        logging::AppendMessage(out, c.message, c.args.data(), c.args.size());
        EXPECT_EQ(out, c.want);
    }
}

TEST(AppendDefault, WritesShortestForms) {
    // Large and small numbers switch to an exponent: 123456 stays plain but 1234567 does not, and
    // 0.0001 stays plain but 0.00001 does not. A float gives its own shortest digits, so 0.1f is
    // "0.1" and not its longer double value.
    const std::vector<std::pair<Arg, std::string>> cases = {
        {Arg(1.0), "1"},
        {Arg(0.1), "0.1"},
        {Arg(-2.5), "-2.5"},
        {Arg(123456.0), "123456"},
        {Arg(1234567.0), "1.234567e+06"},
        {Arg(0.0001), "0.0001"},
        {Arg(0.00001), "1e-05"},
        {Arg(1e21), "1e+21"},
        {Arg(-0.0), "-0"},
        {Arg(0.1f), "0.1"},
        {Arg(-std::numeric_limits<double>::infinity()), "-Inf"},
        {Arg(std::int8_t{-3}), "-3"},
        {Arg(std::uint16_t{65535}), "65535"},
        {Arg("text as is %d"), "text as is %d"},
        {Arg(false), "false"},
    };
    for (const auto& [arg, want] : cases) {
        SCOPED_TRACE(want);
        std::string out;
        logging::AppendDefault(out, arg);
        EXPECT_EQ(out, want);
    }
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlsOnly) {
    EXPECT_EQ(logging::JsonEscape("a\"b\\c\n\t<>&/"), "a\\\"b\\\\c\\n\\t<>&/");
    EXPECT_EQ(logging::JsonEscape(std::string("\x01\x1f", 2)), "\\u0001\\u001f");
    EXPECT_EQ(logging::JsonEscape("\xff\xC3\xA9"), "\xff\xC3\xA9");  // other bytes kept for file names
    std::string strict;
    logging::AppendJsonEscaped(strict, "\xff\xC3\xA9\xE2\x80\xA8", true);
    EXPECT_EQ(strict, "\\ufffd\xC3\xA9\\u2028");
}

}  // namespace
