// Route lookup runs for every request: it must walk the path without building
// strings or vectors. This binary counts every allocation made through
// operator new, so it holds nothing but lookups.
#include <gtest/gtest.h>

#include "tests/support/alloc_counter.hpp"

#include <cstdlib>
#include <new>

#include "tests/web/route_test_controller.hpp"
#include "web/router.hpp"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kPaths[] = {
    "/v1/second", "//v1//second//", "/v1/second.json", "/v1.xml/second", "/v1/second/x",
    "/v1",        "/",              "/v1/secondx",     "/V1/SECOND",     "/nothing/here/at/all",
};

void expectNoAllocations(web::RouteCase mode) {
    const std::size_t before_build = testsupport::ThreadAllocations();
    const web::RouteTrees trees = testroutes::BuildTestRoutes(mode);
    ASSERT_GT(testsupport::ThreadAllocations(), before_build);  // the counter sees this binary's allocations
    Params params;
    params.reserve(4);  // a request context keeps this capacity between requests
    for (std::string_view method : {"GET", "POST", "DELETE", "get"}) {
        for (std::string_view path : kPaths) {
            SCOPED_TRACE(std::string(method) + " " + std::string(path));
            params.clear();
            const std::size_t before = testsupport::ThreadAllocations();
            const web::RouteEntry* entry = trees.Find(method, path, params);
            const std::size_t after = testsupport::ThreadAllocations();
            EXPECT_EQ(after, before);
            if (method == "GET" && path == "/v1/second") {
                EXPECT_NE(entry, nullptr);
            }
        }
    }
}

TEST(RouteLookup, DoesNotAllocateCaseSensitive) { expectNoAllocations(web::RouteCase::kSensitive); }

TEST(RouteLookup, DoesNotAllocateIgnoringCase) { expectNoAllocations(web::RouteCase::kInsensitive); }

}  // namespace
