// The static step's decisions on paths: cleaning, prefix matching and the
// redirect Location, on plain strings.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "web/static_files.hpp"

namespace {

// Checks string functions table by table, with no files or request context involved. CleanPath
// writes into a string of the caller, PathUnderPrefix takes paths already in that cleaned form and
// returns what follows the prefix, and DirectoryRedirectLocation works on the raw path and query
// instead. One loop per table compares the whole result, so an extra or missing slash fails the
// row.
struct CleanCase {
    std::string_view path;
    std::string_view clean;
};

TEST(CleanPath, NeverLeavesTheRootAndDropsTheTrailingSlash) {
    // Empty and "." segments vanish and ".." removes one level: "/a/b/../../.." goes to "/a", then
    // "/", and stays there.
    constexpr CleanCase kCases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/static/app.css", "/static/app.css"},
        {"/static//app.css", "/static/app.css"},
        {"/static/./app.css", "/static/app.css"},
        {"/static/", "/static"},
        {"/static/img/", "/static/img"},
        {"/static/img/..", "/static"},
        {"/static/..", "/"},
        {"/static/../notes.txt", "/notes.txt"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/static/../../../etc/passwd", "/etc/passwd"},
        {"/a/b/../../..", "/"},
        {"/a/./b/./", "/a/b"},
        {"static/a.css", "/static/a.css"},
        {"..", "/"},
        {"/...", "/..."},
        {"/.hidden", "/.hidden"},
        {"/a/..b/c", "/a/..b/c"},
        {"/a/b..", "/a/b.."},
        // A backslash is an ordinary file-name byte here, not a separator.
        {"/static/..\\..\\etc", "/static/..\\..\\etc"},
    };
    // The old content must be overwritten in each round, as the buffer is reused from row to row.
    std::string out = "left over";
    for (const CleanCase& c : kCases) {
        SCOPED_TRACE(c.path);
        web::CleanPath(c.path, out);
        EXPECT_EQ(out, c.clean);
    }
}

struct PrefixCase {
    std::string_view clean;
    std::string_view prefix;
    std::optional<std::string_view> rest;  // nullopt: not under the prefix
};

TEST(PathUnderPrefix, MatchesWholeSegmentsOnly) {
    // The rest keeps its leading slash. "/stat" is shorter than the prefix and must be refused
    // without reading past its end.
    const PrefixCase kCases[] = {
        {"/static/app.css", "/static", "/app.css"},
        {"/static", "/static", ""},
        {"/static/img/a.png", "/static", "/img/a.png"},
        {"/staticx/a.css", "/static", std::nullopt},
        {"/stat", "/static", std::nullopt},
        {"/", "/static", std::nullopt},
        {"/notes.txt", "/static", std::nullopt},
        {"/assets/v1/x.js", "/assets/v1", "/x.js"},
        {"/assets/v10/x.js", "/assets/v1", std::nullopt},
        {"/static/a.css", "/static/", "/a.css"},
        {"/a.css", "/", std::nullopt},
        {"/", "/", ""},
    };
    for (const PrefixCase& c : kCases) {
        SCOPED_TRACE(std::string(c.clean) + " under " + std::string(c.prefix));
        // "No match" and "match with nothing left" are different results, and the optional keeps
        // them apart.
        EXPECT_EQ(web::PathUnderPrefix(c.clean, c.prefix), c.rest);
    }
}

struct LocationCase {
    // Not decoded, so "%2F" stays an escape and does not turn into a separator.
    std::string_view raw_path;
    std::string_view raw_query;
    std::string_view location;
};

TEST(DirectoryRedirectLocation, KeepsTheQueryAndStaysOnThisHost) {
    // CR and LF come out as "%0D%0A" in both path and query, which keeps the value on one header
    // line. The NUL row needs its explicit length of 11 to reach past the NUL.
    constexpr LocationCase kCases[] = {
        {"/static/img", "", "/static/img/"},
        {"/static/img", "a=1&b=%20x", "/static/img/?a=1&b=%20x"},
        {"/static/%69mg", "", "/static/%69mg/"},
        {"/static/a%2Fb", "", "/static/a%2Fb/"},
        // A leading run of slashes and backslashes would name another host.
        {"//evil.example/static", "", "/evil.example/static/"},
        {"/\\evil.example", "", "/evil.example/"},
        {"\\/\\//evil.example", "", "/evil.example/"},
        {"static/img", "", "/static/img/"},
        // Nothing can end the header line or start another one.
        {"/static/a\r\nSet-Cookie: x=1", "", "/static/a%0D%0ASet-Cookie:%20x=1/"},
        {"/static/img", "q=\r\nX: y", "/static/img/?q=%0D%0AX:%20y"},
        {std::string_view("/static/\0x\x7f", 11), "", "/static/%00x%7F/"},
        {"/static/\xC3\xA9t\xC3\xA9", "", "/static/%C3%A9t%C3%A9/"},
    };
    for (const LocationCase& c : kCases) {
        SCOPED_TRACE(c.raw_path);
        EXPECT_EQ(web::DirectoryRedirectLocation(c.raw_path, c.raw_query), c.location);
    }
}

}  // namespace
