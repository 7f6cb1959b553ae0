// Case-insensitive comparison of names: letters match their other case,
// nothing else does.
#include <string_view>

#include <gtest/gtest.h>

#include "web/context.hpp"

namespace {

struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
};

constexpr Case kCases[] = {
    {"Content-Length", "Content-Length", true},
    {"content-length", "CONTENT-LENGTH", true},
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
    {"Date", "DATE", true},
};

TEST(EqualsIgnoreCase, MatchesLettersOfEitherCaseOnly) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
        EXPECT_EQ(web::EqualsIgnoreCase(c.a, c.b), c.equal);
        EXPECT_EQ(web::EqualsIgnoreCase(c.b, c.a), c.equal);
    }
}

TEST(RequestHeader, FindsTheFirstValueUnderAnySpelling) {
    web::Request request;
    request.headers = {{"X-Other", "0"}, {"accept-encoding", "gzip"}, {"Accept-Encoding", "br"}, {"Stale", "x"}};
    request.header_count = 3;  // the last slot is left over from an earlier request
    EXPECT_EQ(request.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.Header("ACCEPT-ENCODING"), "gzip");
    EXPECT_TRUE(request.HasHeader("x-other"));
    EXPECT_FALSE(request.HasHeader("Stale"));
    EXPECT_EQ(request.Header("Accept"), "");
}

}  // namespace
