// Dispatch on a context filled by hand: the fixed answers (refused method,
// not found, wrong method), the _method override, failure recovery in its
// three shapes, the settings dispatch takes at start, and the client address
// of request records.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "settings/framework.hpp"
#include "settings/testing.hpp"
#include "tests/web/dispatch_harness.hpp"
#include "web/app.hpp"
#include "web/controller.hpp"
#include "web/dispatch.hpp"
#include "web/error_pages.hpp"
#include "web/router.hpp"
#include "web/http/target.hpp"

namespace {

// Requests go through the real router to a probe controller whose actions each end differently:
// with a body, with only a pending status, or by throwing. A test changes the process-wide
// settings, calls the fixture's Run, which hands them to dispatch before the request, and then
// reads the answer from the leased context. Routes and error handlers are registered once and
// shared by all the tests here. This variable is the text that the Coded action throws, so a test
// sets it before its request.
std::string g_failure_code = "403";

class ProbeController : public web::Controller {
public:
    static constexpr std::string_view kTypeName = "ProbeController";

    boost::asio::awaitable<void> Hello() {
        ctx().response.Write("hello");
        co_return;
    }
    boost::asio::awaitable<void> Pending() {
        // Writes neither status nor body, so the 202 can reach the answer only if dispatch applies
        // it after the action.
        ctx().output.pending_status = 202;
        co_return;
    }
    boost::asio::awaitable<void> Boom() {
        // Set before the throw, so that a test can see whether the failure page keeps it. The
        // markup in the message shows whether the page escapes it.
        ctx().output.pending_status = 418;
        throw std::runtime_error("boom <b>");
        // Never reached, but it makes this a coroutine. Without it the function would throw as
        // soon as it was called, before there was an awaitable to wait on.
        co_return;
    }
    boost::asio::awaitable<void> Coded() {
        throw std::runtime_error(g_failure_code);
        co_return;
    }
    boost::asio::awaitable<void> Odd() {
        // An int has no what() to read, so recovery has to cope with a failure that is no
        // std::exception.
        throw 42;
        co_return;
    }

    // Resolves the action names used in the route mappings; a name it doesn't know gives nullptr.
    web::Action FindAction(std::string_view name) const override {
        if (name == "Hello") return static_cast<web::Action>(&ProbeController::Hello);
        if (name == "Pending") return static_cast<web::Action>(&ProbeController::Pending);
        if (name == "Boom") return static_cast<web::Action>(&ProbeController::Boom);
        if (name == "Coded") return static_cast<web::Action>(&ProbeController::Coded);
        if (name == "Odd") return static_cast<web::Action>(&ProbeController::Odd);
        return nullptr;
    }
};

// Sends no body and no headers, which tells this handler's 404 apart from the default page's.
void emptyNotFound(web::ResponseWriter& response, const web::Request&) { response.WriteStatus(404); }

// The application's trees and error table are process-wide and filled once,
// as start-up would.
void registerOnce() {
    // SetUp calls this before each test, but the initialiser of a local static runs only once per
    // process, so no route is added twice.
    static const bool done = [] {
        // Never freed, so that it lasts as long as the process-wide routes made from it.
        static const auto* prototype = new ProbeController();
        const web::ControllerInfo info = web::MakeControllerInfo(*prototype);
        // A mapping pairs methods with action names: "get:Hello;post:Hello" sends two methods to
        // one action. An empty mapping names no action at all.
        const struct {
            std::string_view pattern;
            std::string_view mapping;
        } routes[] = {
            {"/hello", "get:Hello;post:Hello"}, {"/pending", "get:Pending"}, {"/boom", "get:Boom"},
            {"/coded", "get:Coded"},            {"/odd", "get:Odd"},         {"/defaults", ""},
        };
        for (const auto& route : routes) {
            const base::Status status = web::Routes().Add(route.pattern, info, route.mapping);
            EXPECT_TRUE(status.ok()) << route.pattern << ": " << status.error().text;
        }
        // Comes before the defaults, which leave an entry that is already there alone.
        web::RegisterErrorHandler("404", &emptyNotFound);
        web::RegisterDefaultErrorHandlers();
        return true;
    }();
    (void)done;
}

class DispatchTest : public ::testing::Test {
protected:
    // The settings are process-wide, so they are reset both before and after each test. Starting
    // in "prod" keeps the Server header and the developer page out of tests that don't ask for
    // them.
    void SetUp() override {
        settings::ResetForTest();
        settings::MutableFramework().RunMode = "prod";
        registerOnce();
    }
    void TearDown() override { settings::ResetForTest(); }

    web::HandlerEnd Run(std::string_view method, std::string_view target, std::string_view body = "",
                         std::vector<web::Field> headers = {}) {
        // Serving takes the settings once at start; each case starts anew.
        web::ConfigureDispatch(settings::Framework());
        // Body and headers change places here: this Run takes the body first, testdispatch::Run
        // the headers.
        return testdispatch::Run(*lease_, method, target, std::move(headers), body);
    }

    const web::ResponseWriter& response() const { return lease_->response; }

    std::vector<std::string> HeaderNames() const {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < response().header_count(); ++i) names.push_back(response().headers()[i].name);
        return names;
    }

    // Held for the whole test and reused by each Run, so response() shows the latest answer only.
    web::ContextLease lease_;
};

TEST_F(DispatchTest, RefusesMethodsOutsideTheSetWithTheFixedAnswer) {
    // "get" and "Get" are refused like unknown words: method names are compared with their case.
    for (const std::string_view method : {"FOO", "get", "Get", "BREW"}) {
        SCOPED_TRACE(method);
        // One target has a route and the other has none. Both get 405, so the method is checked
        // before any route is looked up.
        for (const std::string_view target : {"/hello", "/nothing"}) {
            SCOPED_TRACE(target);
            EXPECT_EQ(Run(method, target), web::HandlerEnd::kAnswer);
            EXPECT_EQ(response().status(), 405);
            EXPECT_EQ(response().body(), "Method Not Allowed\n");
            // 18 characters and the newline.
            EXPECT_EQ(response().body().size(), 19u);
            EXPECT_EQ(response().Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(response().Header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(HeaderNames(), (std::vector<std::string>{"Content-Type", "X-Content-Type-Options"}));
        }
    }
}

TEST_F(DispatchTest, EveryMethodOfTheSetWithoutARouteRaisesNotFound) {
    for (const std::string_view method : web::kMethods) {
        SCOPED_TRACE(method);
        EXPECT_EQ(Run(method, "/nothing"), web::HandlerEnd::kAnswer);
        EXPECT_EQ(response().status(), 404);
        // An empty body without headers shows that the registered handler answered, not the
        // default 404 page.
        EXPECT_EQ(response().body(), "");
        EXPECT_EQ(response().header_count(), 0u);
    }
    // A route exists for GET and POST only: other methods find nothing.
    EXPECT_EQ(Run("PUT", "/hello"), web::HandlerEnd::kAnswer);
    EXPECT_EQ(response().status(), 404);
}

TEST_F(DispatchTest, RunsTheMappedActionOnTheDecodedPath) {
    // Four spellings of one path: %68 decodes to "h", the query takes no part in routing, and
    // doubled or trailing slashes are ignored.
    for (const std::string_view target : {"/hello", "/%68ello", "/hello?x=1", "//hello/"}) {
        SCOPED_TRACE(target);
        Run("GET", target);
        EXPECT_EQ(response().status(), 200);
        EXPECT_EQ(response().body(), "hello");
    }
}

TEST_F(DispatchTest, UnmappedMethodsOfARouteRunTheWrongMethodDefault) {
    // "/defaults" is entered for every method without actions: each method's
    // default action answers 405.
    for (const std::string_view method : {"GET", "POST", "DELETE", "PUT", "HEAD", "PATCH", "OPTIONS"}) {
        SCOPED_TRACE(method);
        Run(method, "/defaults");
        EXPECT_EQ(response().status(), 405);
        EXPECT_EQ(response().body(), "Method Not Allowed\n");
        EXPECT_EQ(response().Header("X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(DispatchTest, MethodOverrideOnPostPicksTheDefaultActionOfPutAndDelete) {
    struct Case {
        std::string_view target;
        std::string_view body;
        int status;
    };
    // Only PUT and DELETE in upper case override; other values leave the POST as it is. The first
    // _method counts: GET followed by PUT still runs Hello. An override leads to the 405 default
    // action, although a real PUT to /hello finds no route and gets 404.
    const Case cases[] = {
        {"/hello?_method=PUT", "", 405},
        {"/hello?_method=DELETE", "", 405},
        {"/hello?_method=put", "", 200},
        {"/hello?_method=POST", "", 200},
        {"/hello?_method=GET", "", 200},
        {"/hello?_method=PUT&_method=DELETE", "", 405},
        {"/hello?_method=GET&_method=PUT", "", 200},
        {"/hello", "_method=DELETE", 405},
        {"/hello", "_method=PATCH", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::string(c.body));
        // The content type marks the body as a form, which the last two cases need for their
        // _method to be read.
        Run("POST", c.target, c.body, {{"Content-Type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(response().status(), c.status);
        EXPECT_EQ(response().body(), c.status == 200 ? "hello" : "Method Not Allowed\n");
    }
    // The override plays no part for other methods.
    Run("GET", "/hello?_method=DELETE");
    EXPECT_EQ(response().body(), "hello");
}

// A body copy cut at MaxMemory still carries the override at its front: the
// request is refused rather than run as a plain POST.
TEST_F(DispatchTest, MethodOverrideSurvivesABodyCopyCutAtMaxMemory) {
    settings::MutableFramework().CopyRequestBody = true;
    settings::MutableFramework().MaxMemory = 32;
    // The body is 19 + 100 = 119 bytes long. A cut at 32 keeps the override, which ends at byte
    // 14, and 13 bytes of the padding.
    Run("POST", "/hello", "_method=DELETE&pad=" + std::string(100, 'x'),
        {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(response().status(), 405);
    EXPECT_EQ(response().body(), "Method Not Allowed\n");
}

TEST_F(DispatchTest, ServerHeaderOnlyInDevAndOnEveryAnswer) {
    settings::MutableFramework().RunMode = "dev";
    settings::MutableFramework().ServerName = "probe:1";
    // GET ends in the not-found handler and FOO in the early refusal, so the header has to be set
    // before the two paths part.
    for (const std::string_view method : {"GET", "FOO"}) {
        SCOPED_TRACE(method);
        Run(method, "/nothing");
        EXPECT_EQ(response().Header("Server"), "probe:1");
    }
    // ServerName is still set, so the mode alone removes the header. "Dev" doesn't count as "dev",
    // and Header gives an empty string for a header that is absent.
    for (const std::string_view mode : {"prod", "Dev", ""}) {
        SCOPED_TRACE(mode);
        settings::MutableFramework().RunMode = mode;
        Run("GET", "/nothing");
        EXPECT_EQ(response().Header("Server"), "");
    }
}

TEST_F(DispatchTest, PendingStatusIsWrittenAtTheEnd) {
    Run("GET", "/pending");
    EXPECT_EQ(response().status(), 202);
    EXPECT_EQ(response().body(), "");
}

TEST_F(DispatchTest, CompressionSwitchFollowsTheSetting) {
    Run("GET", "/hello");
    EXPECT_FALSE(lease_->output.enable_gzip);
    settings::MutableFramework().EnableGzip = true;
    // The new setting takes effect because Run configures dispatch again; changing the settings
    // alone would not show that.
    Run("GET", "/hello");
    EXPECT_TRUE(lease_->output.enable_gzip);
}

TEST_F(DispatchTest, FailureInDevRendersTheDeveloperPageWithThePendingStatus) {
    settings::MutableFramework().RunMode = "dev";
    settings::MutableFramework().AppName = "probe&app";
    // The page has to show the first X-Forwarded-For entry without its port, in place of the
    // remote address that the harness sets.
    EXPECT_EQ(Run("GET", "/boom?a=<x>", "", {{"X-Forwarded-For", "203.0.113.9:5555, 10.0.0.1"}}),
              web::HandlerEnd::kAnswer);
    // The status Boom left pending before it threw, rather than a plain 500.
    EXPECT_EQ(response().status(), 418);
    EXPECT_EQ(response().Header("Content-Type"), "text/html; charset=utf-8");
    const std::string& page = response().body();
    EXPECT_NE(page.find("probe&amp;app:boom &lt;b&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>GET</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>/boom?a=&lt;x&gt;</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>203.0.113.9</td>"), std::string::npos) << page;
    // The stack names this test's source, where the failure was thrown.
    EXPECT_NE(page.find("dispatch_test.cpp:"), std::string::npos) << page;
    EXPECT_NE(page.find(settings::kFrameworkName), std::string::npos);
}

TEST_F(DispatchTest, FailureOutsideDevAnswersAnEmpty500) {
    // Two ways to lose the developer page: rendering is on but the mode is "prod", or the mode is
    // "dev" but rendering is off.
    for (const bool render : {true, false}) {
        SCOPED_TRACE(render);
        settings::MutableFramework().EnableErrorsRender = render;
        settings::MutableFramework().RunMode = render ? "prod" : "dev";
        EXPECT_EQ(Run("GET", "/odd"), web::HandlerEnd::kAnswer);
        EXPECT_EQ(response().status(), 500);
        EXPECT_EQ(response().body(), "");
    }
}

TEST_F(DispatchTest, FailureNamingARegisteredCodeRaisesThatCode) {
    g_failure_code = "403";
    Run("GET", "/coded");
    EXPECT_EQ(response().status(), 403);
    EXPECT_EQ(response().Header("Content-Type"), "text/html; charset=utf-8");
    // No handler of the test's own exists for 403, so the default page answers. For 404 below, the
    // empty body shows the registered handler at work.
    EXPECT_NE(response().body().find("<title>Forbidden</title>"), std::string::npos);

    g_failure_code = "404";
    Run("GET", "/coded");
    EXPECT_EQ(response().status(), 404);
    EXPECT_EQ(response().body(), "");

    // With the switch off the text is just a failure.
    settings::MutableFramework().EnableErrorsShow = false;
    // The thrown text is still "404", so the 500 comes from the switch alone.
    Run("GET", "/coded");
    EXPECT_EQ(response().status(), 500);
    EXPECT_EQ(response().body(), "");
    // The variable outlives the test, so its starting value is put back.
    g_failure_code = "403";
}

// Symbolising a failure's stack runs addr2line, which may take its time (a
// large binary, a loaded machine): it runs beside the I/O thread, which
// answers its other requests meanwhile. Here addr2line waits until the other
// request has been answered; were it run on the I/O thread, that answer could
// never come (it gives up after 10 s, and the order below then fails).
TEST_F(DispatchTest, SymbolisingAFailureHoldsUpNoOtherRequest) {
    // Only the developer page shows a stack, so the failure must happen in "dev".
    settings::MutableFramework().RunMode = "dev";
    // Dispatch is called directly below, without the fixture's Run, so the settings have to be
    // handed over here.
    web::ConfigureDispatch(settings::Framework());
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvane-addr2line-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path answered = dir / "answered";
    {
        // The enclosing block closes the stream, so the script is completely written before it is
        // made executable and run.
        std::ofstream script(dir / "addr2line");
        // Waits for the marker file in at most 1000 sleeps of 0.01 s, then becomes the real tool.
        // That one is named by its full path, because a search of PATH would find this script
        // again.
        script << "#!/bin/sh\ni=0\nwhile [ ! -e '" << answered.string()
               << "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\nexec /usr/bin/addr2line \"$@\"\n";
    }
    ::chmod((dir / "addr2line").c_str(), 0755);
    // Copied into a string, because the setenv that follows may invalidate what getenv returned.
    // The null check matters as well: a string must not be built from a null pointer.
    const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

    // Both requests are under way at once, so each needs a context of its own.
    web::ContextLease failing;
    web::ContextLease plain;
    // Fills a context much as testdispatch::Run does, which can't serve here: it runs a single
    // request to its end on its own io_context.
    const auto fill = [](web::Context& ctx, std::string_view target) {
        ctx.Reset();
        ctx.request.method = "GET";
        ctx.request.target = target;
        EXPECT_TRUE(web::ParseRequestTarget(ctx.request));
        ctx.request.remote_addr = "192.0.2.7:40000";
    };
    fill(*failing, "/boom");
    fill(*plain, "/hello");
    std::vector<std::string> order;
    boost::asio::io_context io;
    // Spawned first, so the failing request is already under way when the plain one gets its turn.
    boost::asio::co_spawn(io, web::Dispatch(*failing), [&](std::exception_ptr, web::HandlerEnd) {
        order.push_back("failure");
    });
    boost::asio::co_spawn(io, web::Dispatch(*plain), [&](std::exception_ptr, web::HandlerEnd) {
        order.push_back("hello");
        // Creating the file, even empty, is the signal that the waiting script looks for.
        std::ofstream{answered};
    });
    // Both coroutines share this one thread. run() returns once both have completed, so the locals
    // their handlers refer to are still alive.
    io.run();
    ::setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(order, (std::vector<std::string>{"hello", "failure"}));
    EXPECT_EQ(plain->response.body(), "hello");
    // The failure's page still names where it was thrown.
    EXPECT_NE(failing->response.body().find("dispatch_test.cpp:"), std::string::npos) << failing->response.body();
}

TEST_F(DispatchTest, FailureWithoutRecoveryClosesWithoutAnswer) {
    settings::MutableFramework().RecoverPanic = false;
    // The exception still doesn't leave Dispatch: the harness would report it. The caller learns
    // of it only from the returned end.
    EXPECT_EQ(Run("GET", "/boom"), web::HandlerEnd::kCloseWithoutAnswer);
}

TEST_F(DispatchTest, ContextsAreReusedAndResetBetweenRequests) {
    const web::Context* first = nullptr;
    {
        web::ContextLease lease;
        // Only the address is kept, to compare with the next lease after this one has been given
        // back.
        first = &*lease;
        lease->response.SetHeader("X-Left", "over");
        lease->response.WriteStatus(500);
        lease->request.body = "old";
    }
    web::ContextLease again;
    // The fixture's own lease_ is held all the while, so the pool has to hand out the context that
    // was just returned.
    EXPECT_EQ(&*again, first);
    EXPECT_EQ(again->response.status(), 0);
    EXPECT_FALSE(again->response.started());
    EXPECT_EQ(again->response.header_count(), 0u);
    EXPECT_EQ(again->request.body, "");
    EXPECT_FALSE(again->input.data.has_value());
}

}  // namespace
