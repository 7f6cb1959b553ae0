// CORS as a request filter, through dispatch: a listed origin's preflight is
// answered before static files and input preparation, every routed answer
// varies by Origin and a listed origin's names it, and what has no route is
// answered as without the list.
#include "web/cors_filter.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "settings/framework.hpp"
#include "settings/testing.hpp"
#include "tests/web/dispatch_harness.hpp"
#include "web/controller.hpp"
#include "web/dispatch.hpp"
#include "web/error_pages.hpp"
#include "web/filter.hpp"
#include "web/router.hpp"

namespace {

// Stands behind the single route of these tests with a fixed JSON answer, so header lines beyond
// its Content-Type come from the filter.
class ApiController : public web::Controller {
public:
    static constexpr std::string_view kTypeName = "CorsApiController";
    boost::asio::awaitable<void> Read() {
        ctx().response.SetHeader("Content-Type", "application/json; charset=utf-8");
        ctx().response.Write("{}");
        co_return;
    }
    web::Action FindAction(std::string_view name) const override {
        // The name is the part after the colon in the route's "get,post:Read". The cast turns a
        // pointer to this class's method into the base class's action type, and nullptr reports an
        // unknown name.
        if (name == "Read") return static_cast<web::Action>(&ApiController::Read);
        return nullptr;
    }
};

// Writes a status and no headers, which lets the 404 rows expect an empty list of header lines.
void emptyNotFound(web::ResponseWriter& response, const web::Request&) { response.WriteStatus(404); }

void registerOnce() {
    // The route table outlives a test, so the initializer of a function-local static does the
    // registration once, even when gtest repeats the test in one process.
    static const bool done = [] {
        // Deliberately never deleted: the route refers to a controller made from it for the rest
        // of the process.
        static const auto* prototype = new ApiController();
        const base::Status status = web::Routes().Add("/v1/second", web::MakeControllerInfo(*prototype), "get,post:Read");
        EXPECT_TRUE(status.ok()) << status.error().text;
        web::RegisterErrorHandler("404", &emptyNotFound);
        web::RegisterDefaultErrorHandlers();
        return true;
    }();
    (void)done;
}

TEST(CorsFilter, NoListNoFilter) {
    EXPECT_EQ(web::CorsFilter::Make(""), nullptr);
    // A list of nothing but separators and spaces counts as empty. Make returns nullptr then, so
    // its result needs a check before it is handed to UseFilter.
    EXPECT_EQ(web::CorsFilter::Make(" , "), nullptr);
    const std::unique_ptr<const web::CorsFilter> made(web::CorsFilter::Make("https://a.example"));
    EXPECT_NE(made, nullptr);
}

TEST(CorsFilter, AnswersThroughDispatch) {
    settings::ResetForTest();
    settings::MutableFramework().RunMode = "prod";
    registerOnce();
    web::ConfigureDispatch(settings::Framework());
    // Filters left by another test would add header lines of their own, and the comparison below
    // is exact.
    web::ClearFilters();
    const std::unique_ptr<const web::CorsFilter> cors(web::CorsFilter::Make("https://a.example"));
    ASSERT_NE(cors, nullptr);
    // The filter is passed by reference while this test owns it through cors, so the filter list
    // has to be cleared before cors goes out of scope.
    web::UseFilter(*cors);
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::vector<web::Field> headers;
        int status;
        // The complete header lines of the answer in the order they were set; a missing, extra or
        // reordered line fails the row.
        std::vector<std::string> lines;
        std::string_view metric_route;
    };
    // The route takes GET and POST. A preflight asking for POST is answered by the filter with 204
    // and names just that method. One asking for DELETE finds no route, so it goes on as an
    // ordinary OPTIONS request, which has no route either and ends in a bare 404. Routed reads
    // carry Vary whether the origin is listed, unlisted or absent, since a cache must not reuse
    // one origin's answer for another.
    const Case cases[] = {
        {"a listed origin's preflight",
         "OPTIONS",
         "/v1/second",
         {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}},
         204,
         {"Access-Control-Allow-Origin: https://a.example", "Access-Control-Allow-Methods: POST",
          "Access-Control-Allow-Headers: Content-Type, Idempotency-Key, Last-Event-ID", "Access-Control-Max-Age: 600",
          "Vary: Origin"},
         "preflight"},
        {"a preflight for a method without a route is no preflight",
         "OPTIONS",
         "/v1/second",
         {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "DELETE"}},
         404,
         {},
         "none"},
        {"a listed origin's read",
         "GET",
         "/v1/second",
         {{"Origin", "https://a.example"}},
         200,
         {"Access-Control-Allow-Origin: https://a.example",
          "Access-Control-Expose-Headers: Retry-After, Idempotent-Replayed", "Vary: Origin",
          "Content-Type: application/json; charset=utf-8"},
         "/v1/second"},
        {"an unlisted origin's read still varies by Origin",
         "GET",
         "/v1/second",
         {{"Origin", "https://b.example"}},
         200,
         {"Vary: Origin", "Content-Type: application/json; charset=utf-8"},
         "/v1/second"},
        {"a read without Origin varies by it too",
         "POST",
         "/v1/second",
         {},
         200,
         {"Vary: Origin", "Content-Type: application/json; charset=utf-8"},
         "/v1/second"},
        {"no route: nothing of CORS", "GET", "/nothing", {{"Origin", "https://a.example"}}, 404, {}, "none"},
    };
    // One context serves the rows in turn, so a status or header surviving from the previous
    // answer would show up in the next comparison.
    web::ContextLease lease;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web::Context& ctx = *lease;
        // A preflight and a 404 also end as kAnswer, the same as a routed read.
        EXPECT_EQ(testdispatch::Run(ctx, c.method, c.target, c.headers), web::HandlerEnd::kAnswer);
        EXPECT_EQ(ctx.response.status(), c.status);
        EXPECT_EQ(testdispatch::HeaderLines(ctx.response), c.lines);
        EXPECT_EQ(ctx.output.metric_route, c.metric_route);
    }
    // Filters and settings are process-wide, so both are put back for the tests that follow.
    web::ClearFilters();
    settings::ResetForTest();
}

}  // namespace
