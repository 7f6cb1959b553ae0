// The request filter list as dispatch runs it: where each step runs in the
// fixed order, that a filter's answer stops the request, that only the
// routes a filter concerns reach it, and that an answer that needs waiting
// takes the action's place.
#include "web/filter.hpp"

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
#include "web/router.hpp"

namespace {

// Filters and the action append here, and each case compares the whole vector. One comparison
// therefore checks both the order of the steps and that no further step ran.
std::vector<std::string> g_journal;  // what ran, in order

class ProbeController : public web::Controller {
public:
    static constexpr std::string_view kTypeName = "FilterProbeController";
    boost::asio::awaitable<void> Hello() {
        g_journal.push_back("action");
        ctx().response.Write("hello");
        co_return;
    }
    // "Hello" is also the name after the colon in the route text in registerOnce, and the one
    // JournalFilter::Concerns compares with, so all three must change together.
    web::Action FindAction(std::string_view name) const override {
        if (name == "Hello") return static_cast<web::Action>(&ProbeController::Hello);
        return nullptr;
    }
};

// Writes a status and no body, which lets the case without a route expect an empty body.
void emptyNotFound(web::ResponseWriter& response, const web::Request&) { response.WriteStatus(404); }

// SetUp calls this for each test, but the route table outlives a test. The initializer of a local
// static runs once per process, so the patterns are not added twice. The prototype is never
// deleted and stays alive until the process ends.
void registerOnce() {
    static const bool done = [] {
        static const auto* prototype = new ProbeController();
        const web::ControllerInfo info = web::MakeControllerInfo(*prototype);
        for (const std::string_view pattern : {"/probe", "/other"}) {
            const base::Status status = web::Routes().Add(pattern, info, "get,post:Hello");
            EXPECT_TRUE(status.ok()) << status.error().text;
        }
        // Registered ahead of the defaults. The 404 case expects this handler's empty body, so the
        // defaults must leave it in place.
        web::RegisterErrorHandler("404", &emptyNotFound);
        web::RegisterDefaultErrorHandlers();
        return true;
    }();
    (void)done;
}

// Journals every step; what it does is set per case. Answers by a header the
// request carries: "Stop-Before: <name>", "Stop-On: <name>", "Wait-On: <name>".
class JournalFilter : public web::Filter {
public:
    // An empty `only` makes the filter concern every route; otherwise it must equal the route's
    // pattern exactly.
    explicit JournalFilter(std::string name, std::string_view only = "") : name_(std::move(name)), only_(only) {}

    // The entry is written before the decision, so a filter that stops the request still shows in
    // the journal. No route is known to have matched yet, so the filter sets the metric label
    // itself.
    bool BeforeStatic(web::Context& ctx) const override {
        g_journal.push_back(name_ + " before static");
        if (ctx.request.Header("Stop-Before") != name_) return false;
        ctx.response.WriteStatus(204);
        ctx.output.metric_route = "stopped";
        return true;
    }
    bool Concerns(const web::RouteEntry& entry, std::string_view action) const override {
        return only_.empty() || (entry.pattern == only_ && action == "Hello");
    }
    // The header is added before any answer is chosen. With "Stop-On: first" the 429 therefore
    // still carries "Seen-By: first", and the missing "Seen-By: second" shows that the second
    // filter was not asked.
    web::FilterOutcome OnRoute(web::Context& ctx) const override {
        g_journal.push_back(name_ + " on route");
        ctx.response.AddHeader("Seen-By", name_);
        if (ctx.request.Header("Stop-On") == name_) {
            ctx.response.WriteStatus(429);
            return web::FilterOutcome::Answered();
        }
        if (ctx.request.Header("Wait-On") == name_) return web::FilterOutcome::AnswerBy(answerLater(ctx, name_));
        return web::FilterOutcome::Pass();
    }

private:
    // Static, with the name taken by value, so the coroutine frame holds its own copy and needs
    // nothing from the filter. The context is held by reference and must outlive the wait.
    static boost::asio::awaitable<void> answerLater(web::Context& ctx, std::string name) {
        g_journal.push_back(name + " answering");
        ctx.response.Write("from " + name);
        co_return;
    }

    std::string name_;
    std::string only_;
};

class FilterTest : public ::testing::Test {
protected:
    // RunMode has to be set after the reset, which would undo it, and before ConfigureDispatch,
    // which is handed the settings.
    void SetUp() override {
        settings::ResetForTest();
        settings::MutableFramework().RunMode = "prod";
        registerOnce();
        web::ConfigureDispatch(settings::Framework());
        web::ClearFilters();
        g_journal.clear();
    }
    void TearDown() override {
        web::ClearFilters();
        settings::ResetForTest();
    }

    // All cases of a test run on this one context, so a header, body or metric label left over
    // from one case would show up in the next.
    web::ContextLease lease_;
};

TEST_F(FilterTest, EachStepRunsAtItsPlaceInListOrder) {
    const JournalFilter first("first");
    const JournalFilter second("second", "/probe");
    web::UseFilter(first);
    web::UseFilter(second);
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::vector<web::Field> headers;
        std::vector<std::string> journal;
        int status;
        std::vector<std::string> headers_out;
        std::string body;
        std::string_view metric_route;
    };
    // The journal shows how far a request got. BREW leaves it empty, so the method check comes
    // before any filter, while /nothing still passes both steps before static files and only then
    // becomes a 404. The metric label is the pattern once a route matched and "none" otherwise.
    const Case cases[] = {
        {"both concern the route", "GET", "/probe", {},
         {"first before static", "second before static", "first on route", "second on route", "action"}, 200,
         {"Seen-By: first", "Seen-By: second"}, "hello", "/probe"},
        {"the second concerns another route only", "POST", "/other", {},
         {"first before static", "second before static", "first on route", "action"}, 200, {"Seen-By: first"},
         "hello", "/other"},
        {"no route: no step on the route", "GET", "/nothing", {}, {"first before static", "second before static"},
         404, {}, "", "none"},
        {"a method outside the set reaches no filter", "BREW", "/probe", {}, {}, 405, {}, "Method Not Allowed\n",
         "none"},
        {"an answer before static files stops all after it", "GET", "/probe", {{"Stop-Before", "first"}},
         {"first before static"}, 204, {}, "", "stopped"},
        {"an answer on the route stops the action", "POST", "/probe", {{"Stop-On", "first"}},
         {"first before static", "second before static", "first on route"}, 429, {"Seen-By: first"}, "", "/probe"},
        {"an answer that waits takes the action's place", "GET", "/probe", {{"Wait-On", "second"}},
         {"first before static", "second before static", "first on route", "second on route", "second answering"},
         200, {"Seen-By: first", "Seen-By: second"}, "from second", "/probe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_journal.clear();
        web::Context& ctx = *lease_;
        // A request that a filter stopped ends in the same way as one the action answered.
        EXPECT_EQ(testdispatch::Run(ctx, c.method, c.target, c.headers), web::HandlerEnd::kAnswer);
        EXPECT_EQ(g_journal, c.journal);
        EXPECT_EQ(ctx.response.status(), c.status);
        // Only the filters' own header lines are compared, in order, so other headers on the
        // response do not matter here.
        std::vector<std::string> seen;
        for (const std::string& line : testdispatch::HeaderLines(ctx.response)) {
            if (line.starts_with("Seen-By")) seen.push_back(line);
        }
        EXPECT_EQ(seen, c.headers_out);
        EXPECT_EQ(ctx.response.body(), c.body);
        EXPECT_EQ(ctx.output.metric_route, c.metric_route);
    }
}

// SetUp has emptied the list. The header count of zero also shows that dispatch adds no header of
// its own to this plain GET.
TEST_F(FilterTest, AnEmptyListRunsTheActionAlone) {
    web::Context& ctx = *lease_;
    EXPECT_EQ(testdispatch::Run(ctx, "GET", "/probe"), web::HandlerEnd::kAnswer);
    EXPECT_EQ(g_journal, (std::vector<std::string>{"action"}));
    EXPECT_EQ(ctx.response.body(), "hello");
    EXPECT_EQ(ctx.response.header_count(), 0u);
}

}  // namespace
