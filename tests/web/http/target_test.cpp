/*
 * Runs a table of request targets through ParseRequestTarget and compares the parts it writes back
 * into the request. Origin form, absolute form and "*" are accepted; targets with no leading slash
 * or scheme, or with a broken percent escape, are refused.
 */
#include "web/http/target.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(ParseRequestTarget, SplitsPathAndQueryAndDecodesThePath) {
    struct Case {
        std::string_view target;
        bool ok;
        std::string_view path;
        std::string_view raw_path;
        std::string_view query;
        // Tells "/a?" from "/a", since both have an empty query.
        bool has_query;
        std::string_view host;
    };
    // Only the path is decoded, and only once: "%2541x" becomes "%41x", not "Ax". The query keeps
    // its escapes, a plus sign stays a plus, and an absolute target without a path gets "/".
    const Case cases[] = {
        {"/v1/second", true, "/v1/second", "/v1/second", "", false, ""},
        {"/v1/%73econd?x=1&y=%41", true, "/v1/second", "/v1/%73econd", "x=1&y=%41", true, ""},
        {"/a?", true, "/a", "/a", "", true, ""},
        {"//v1//second", true, "//v1//second", "//v1//second", "", false, ""},
        {"/a%2Fb+c", true, "/a/b+c", "/a%2Fb+c", "", false, ""},
        {"/%41%62%2a", true, "/Ab*", "/%41%62%2a", "", false, ""},
        {"/%2541x%4", false, "", "", "", false, ""},
        {"/%2541x", true, "/%41x", "/%2541x", "", false, ""},
        {"http://example.com:81/x/y?q", true, "/x/y", "/x/y", "q", true, "example.com:81"},
        {"HTTPS://example.com", true, "/", "/", "", false, "example.com"},
        {"http://example.com?q=1", true, "/", "/", "q=1", true, "example.com"},
        {"*", true, "*", "*", "", false, ""},
        {"v1/second", false, "", "", "", false, ""},
        {"example.com:443", false, "", "", "", false, ""},
        {"://x/y", false, "", "", "", false, ""},
        {"/bad%zz", false, "", "", "", false, ""},
        {"/bad%4", false, "", "", "", false, ""},
        {"/bad%", false, "", "", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        web::Request request;
        request.target = c.target;
        ASSERT_EQ(web::ParseRequestTarget(request), c.ok);
        // After a refusal the other fields are not looked at, so callers get no promise about
        // them.
        if (!c.ok) continue;
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.raw_path, c.raw_path);
        EXPECT_EQ(request.raw_query, c.query);
        EXPECT_EQ(request.has_query, c.has_query);
        EXPECT_EQ(request.host, c.host);
    }
}

}  // namespace
