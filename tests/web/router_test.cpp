/*
 * Registers routes in the route trees, directly or through namespaces, then looks paths up and
 * compares the entry found, its action for the HTTP method and the ":ext" parameter. The
 * table-driven tests build their trees first and hand them to one shared checker with a list of
 * cases, where a missing pattern stands for a failed lookup. Others look at what registration
 * leaves behind: which methods have a tree, which error text a bad mapping or pattern gives, and
 * how repeated methods merge. Each test builds its own trees, so no registered route carries over
 * from one to another.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/web/route_test_controller.hpp"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

constexpr web::RouteCase kSensitive = web::RouteCase::kSensitive;

// The last two fields default to empty, so a miss needs only a method, a path and nullopt, and a
// hit without an extension can leave out ext.
struct Case {
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> pattern;  // nullopt: nothing found
    std::string_view action = "";
    std::string_view ext = "";  // expected ":ext" parameter; "" when none is set
};

void expectCases(const web::RouteTrees& trees, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
        // Fresh for each case, so an ":ext" value from an earlier path can't make a later check
        // pass or fail.
        Params params;
        const web::RouteEntry* entry = trees.Find(c.method, c.path, params);
        if (!c.pattern) {
            // The streamed text is evaluated only when the check fails, which is when entry is not
            // null, so reading its pattern here is fine. A miss must also leave the parameters
            // empty.
            EXPECT_EQ(entry, nullptr) << entry->pattern;
            EXPECT_TRUE(params.empty());
            continue;
        }
        // ASSERT leaves this helper at the first unexpected miss, so the remaining cases of the
        // list are not run, but the lines below can dereference entry.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->pattern, *c.pattern);
        EXPECT_EQ(entry->ActionFor(c.method), c.action);
        EXPECT_EQ(entry->controller.type_name, "RouteTestController");
        if (c.ext.empty()) {
            EXPECT_TRUE(params.empty());
        } else {
            // The size is asserted first because the next two lines index the first element.
            ASSERT_EQ(params.size(), 1u);
            EXPECT_EQ(params[0].first, ":ext");
            EXPECT_EQ(params[0].second, c.ext);
        }
    }
}

// Empty segments are skipped, so "//v1//second//" equals "/v1/second", but a path without its
// leading slash misses. The extensions json, xml and html are split off and stored without the
// dot, even on the namespace segment as in "/v1.xml/second". Others stay part of the segment:
// "second.txt" is compared whole and misses. An extension with no name before it, as in
// "/v1/.json", misses too.
TEST(RouteTrees, ServiceRoutesMatchAsRegistered) {
    const web::RouteTrees trees = testroutes::BuildTestRoutes(kSensitive);
    const std::vector<Case> cases = {
        {"GET", "/v1/second", "/v1/second", "Second"},
        {"GET", "/v1/second/", "/v1/second", "Second"},
        {"GET", "//v1//second//", "/v1/second", "Second"},
        {"GET", "/v1/second.json", "/v1/second", "Second", "json"},
        {"GET", "/v1/second.xml", "/v1/second", "Second", "xml"},
        {"GET", "/v1/second.html/", "/v1/second", "Second", "html"},
        {"GET", "/v1.xml/second", "/v1/second", "Second", "xml"},
        {"GET", "/v1/second.txt", std::nullopt},
        {"GET", "/v1/second.JSON", std::nullopt},
        {"GET", "/v1/second.", std::nullopt},
        {"GET", "/v1/.json", std::nullopt},
        {"GET", "/v1/second/x", std::nullopt},
        {"GET", "/v1/second/.json", std::nullopt},
        {"GET", "/v1", std::nullopt},
        {"GET", "/v1/", std::nullopt},
        {"GET", "/", std::nullopt},
        {"GET", "", std::nullopt},
        {"GET", "v1/second", std::nullopt},
        {"GET", "/v1/secondx", std::nullopt},
        {"GET", "/v1/secon", std::nullopt},
        {"GET", "/v2/second", std::nullopt},
        {"GET", "/second", std::nullopt},
        {"GET", "/V1/second", std::nullopt},
        {"GET", "/v1/Second", std::nullopt},
        {"GET", "/v1/contribution", std::nullopt},
        {"POST", "/v1/contribution", "/v1/contribution", "Contribution"},
        {"POST", "/v1/contribution.json", "/v1/contribution", "Contribution", "json"},
        {"POST", "/v1/second", std::nullopt},
        {"HEAD", "/v1/second", std::nullopt},
        {"PUT", "/v1/second", std::nullopt},
        {"DELETE", "/v1/second", std::nullopt},
        {"PATCH", "/v1/second", std::nullopt},
        {"OPTIONS", "/v1/second", std::nullopt},
        {"get", "/v1/second", std::nullopt},
        {"FOO", "/v1/second", std::nullopt},
        {"GET", "/v1/both", "/v1/both", "Both"},
        {"POST", "/v1/both", "/v1/both", "Both"},
        {"PUT", "/v1/both", std::nullopt},
    };
    expectCases(trees, cases);
}

// Builds its own two routes because the shared table holds "*" mappings, which would give every
// method a tree and hide the difference.
TEST(RouteTrees, OnlyTheMappedMethodsHaveTrees) {
    web::RouteTrees trees(kSensitive);
    web::Namespace v1("/v1", kSensitive);
    const web::ControllerInfo info = testroutes::Info();
    ASSERT_TRUE(v1.Router("/second", info, "get:Second").ok());
    ASSERT_TRUE(v1.Router("/contribution", info, "post:Contribution").ok());
    trees.AddNamespace(v1);
    for (std::string_view method : web::kMethods) {
        SCOPED_TRACE(method);
        // One check covers both directions: GET and POST must have a tree and the other methods
        // must not.
        EXPECT_EQ(trees.HasTree(method), method == "GET" || method == "POST");
    }
}

TEST(RouteTrees, StarAndEmptyMappingsEnterAllSixteenTrees) {
    const web::RouteTrees trees = testroutes::BuildTestRoutes(kSensitive);
    std::vector<Case> cases;
    for (std::string_view method : web::kMethods) {
        cases.push_back({method, "/v1/any", "/v1/any", "Any"});
        cases.push_back({method, "/v1/plain", "/v1/plain", ""});  // the method's default action
        // "/mixed" is mapped as "*:Any;get:Second", so the star fills in all methods and the GET
        // section then takes its own place: GET gives "Second", PUT still gives "Any".
        cases.push_back({method, "/v1/mixed", "/v1/mixed", method == "GET" ? "Second" : "Any"});
    }
    expectCases(trees, cases);
}

// Matching ignores case in the namespace, the route and the extension, so "/v1/Second.JSON" gives
// "json". The entry still reports the pattern as it was registered, as "/v1/CamelRoute" shows, and
// the HTTP method stays case-sensitive: "get" finds nothing.
TEST(RouteTrees, IgnoringCaseLowersRoutesAndPaths) {
    const web::RouteTrees trees = testroutes::BuildTestRoutes(web::RouteCase::kInsensitive);
    const std::vector<Case> cases = {
        {"GET", "/V1/second", "/v1/second", "Second"},
        {"GET", "/V1/SECOND", "/v1/second", "Second"},
        {"GET", "/v1/Second.JSON", "/v1/second", "Second", "json"},
        {"GET", "/v1/CamelRoute", "/v1/CamelRoute", "Second"},
        {"GET", "/v1/camelroute", "/v1/CamelRoute", "Second"},
        {"GET", "/v1/secondx", std::nullopt},
        {"get", "/v1/second", std::nullopt},
    };
    expectCases(trees, cases);
}

TEST(RouteTrees, CaseSensitiveRoutesKeepTheirCapitals) {
    const web::RouteTrees trees = testroutes::BuildTestRoutes(kSensitive);
    const std::vector<Case> cases = {
        {"GET", "/v1/CamelRoute", "/v1/CamelRoute", "Second"},
        {"GET", "/v1/camelroute", std::nullopt},
    };
    expectCases(trees, cases);
}

// Mixes direct routes with namespaces that share a prefix. Matching ignores outer spaces and extra
// slashes, yet the entry keeps the pattern text as given: " /top/level/ " with its spaces, and
// "/api//two" from joining "/api/" and "/two".
TEST(RouteTrees, DirectRoutesAndRepeatedPrefixes) {
    const web::ControllerInfo info = testroutes::Info();
    web::RouteTrees trees(kSensitive);
    ASSERT_TRUE(trees.Add("/", info, "get:Second").ok());
    ASSERT_TRUE(trees.Add(" /top/level/ ", info, "get:Contribution").ok());
    web::Namespace first("/api", kSensitive);
    ASSERT_TRUE(first.Router("/one", info, "get:Second").ok());
    web::Namespace second("/api/", kSensitive);
    ASSERT_TRUE(second.Router("/two", info, "get:Both").ok());
    // The same path as in the first namespace but with another action, so the lookup of "/api/one"
    // shows which of the two wins.
    ASSERT_TRUE(second.Router("/one", info, "get:Any").ok());
    // The order of these two calls decides the result for "/api/one": the namespace added first
    // answers with "Second", not "Any".
    trees.AddNamespace(first);
    trees.AddNamespace(second);
    // A prefix of two segments must match in full, so "/deep/er/leaf" is found and "/deep/leaf" is
    // not.
    web::Namespace nested("/deep/er", kSensitive);
    ASSERT_TRUE(nested.Router("/leaf", info, "get:Any").ok());
    trees.AddNamespace(nested);

    const std::vector<Case> cases = {
        {"GET", "/", "/", "Second"},
        {"GET", "///", "/", "Second"},
        {"GET", "/top/level", " /top/level/ ", "Contribution"},
        {"GET", "/top", std::nullopt},
        {"GET", "/api/one", "/api/one", "Second"},  // the first namespace is tried first
        {"GET", "/api/two", "/api//two", "Both"},   // then the second branch with the same segment
        {"GET", "/deep/er/leaf", "/deep/er/leaf", "Any"},
        {"GET", "/deep/leaf", std::nullopt},
    };
    expectCases(trees, cases);
}

TEST(RouteTrees, LaterExtensionsReplaceTheParameter) {
    const web::RouteTrees trees = testroutes::BuildTestRoutes(kSensitive);
    // Starts with an older ":ext" and an unrelated parameter: the lookup must overwrite the first
    // in place, without adding a second ":ext", and leave the other alone.
    Params params = {{":ext", "old"}, {":other", "kept"}};
    const web::RouteEntry* entry = trees.Find("GET", "/v1.xml/second.json", params);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pattern, "/v1/second");
    // The inner segment matches first; the outer one sets the parameter last.
    const Params expected = {{":ext", "xml"}, {":other", "kept"}};
    EXPECT_EQ(params, expected);
}

TEST(RouteTrees, InvalidMappingsFailWithTheirTexts) {
    const web::ControllerInfo info = testroutes::Info();
    struct Failure {
        std::string_view mapping;
        std::string_view text;
    };
    // Sections are checked from left to right, and the first bad one gives the text: in "get:
    // Second;ge t:Any" the unknown action ' Second' is reported before the method "ge t" is
    // reached. Spaces are not trimmed, and a trailing ";" counts as an empty, malformed section.
    const Failure failures[] = {
        {"get", "method mapping format is invalid"},
        {"get:Second:x", "method mapping format is invalid"},
        {"get:Second;", "method mapping format is invalid"},
        {"foo:Second", "foo:Second is an invalid method mapping. Method doesn't exist foo"},
        {"get,fetch:Second", "get,fetch:Second is an invalid method mapping. Method doesn't exist fetch"},
        {"get: Second;ge t:Any", "' Second' method doesn't exist in the controller RouteTestController"},
        {"get:Second;ge t:Any", "ge t:Any is an invalid method mapping. Method doesn't exist ge t"},
        {"get:Missing", "'Missing' method doesn't exist in the controller RouteTestController"},
        {"get:second", "'second' method doesn't exist in the controller RouteTestController"},
        {"post:", "'' method doesn't exist in the controller RouteTestController"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.mapping);
        // New trees for each mapping, so the check at the end of the loop sees the effect of this
        // one failure alone.
        web::RouteTrees trees(kSensitive);
        const base::Status direct = trees.Add("/x", info, f.mapping);
        ASSERT_FALSE(direct.ok());
        EXPECT_EQ(direct.error().text, f.text);
        web::Namespace ns("/v1", kSensitive);
        // The same mapping goes through a namespace, which must refuse it at once with the same
        // text rather than when it is added to the trees.
        const base::Status scoped = ns.Router("/x", info, f.mapping);
        ASSERT_FALSE(scoped.ok());
        EXPECT_EQ(scoped.error().text, f.text);
        // A failed registration enters nothing.
        for (std::string_view method : web::kMethods) EXPECT_FALSE(trees.HasTree(method));
    }
}

TEST(RouteTrees, MethodNamesAreUpperCasedAndRepeatsMerge) {
    web::RouteTrees trees(kSensitive);
    // The first section maps GET and POST to "Second", then "get:Both" replaces the action for
    // GET. That leaves one element per method, {"GET", "Both"} and {"POST", "Second"}, with the
    // names in upper case.
    ASSERT_TRUE(trees.Add("/x", testroutes::Info(), "Get,pOsT:Second;get:Both").ok());
    Params params;
    const web::RouteEntry* entry = trees.Find("GET", "/x", params);
    ASSERT_NE(entry, nullptr);
    const std::vector<std::pair<std::string, std::string>> expected = {{"GET", "Both"}, {"POST", "Second"}};
    EXPECT_EQ(entry->methods, expected);
    EXPECT_EQ(entry->ActionFor("PUT"), "");
    // Compares pointers: both methods must lead to the very same entry, not to two equal ones.
    EXPECT_EQ(trees.Find("POST", "/x", params), entry);
}

TEST(RouteTrees, WildcardAndPatternSegmentsAreRefused) {
    for (std::string_view pattern : {"/v1/:id", "/v1/*", "/*.*", "/v1/:id:int"}) {
        SCOPED_TRACE(pattern);
        web::RouteTrees trees(kSensitive);
        // The mapping is valid, so the pattern alone can cause the refusal, and the message must
        // repeat it unchanged.
        const base::Status status = trees.Add(pattern, testroutes::Info(), "get:Second");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().text, "wildcard and pattern segments are not supported: " + std::string(pattern));
    }
}

}  // namespace
