// The controller's input accessors on a request context filled the way the
// HTTP server fills it, with dispatch's preparation run for the methods it
// prepares.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "middlewares/input_adapter.hpp"
#include "middlewares/return_struct.hpp"
#include "settings/framework.hpp"
#include "settings/testing.hpp"
#include "tests/support/input_cases.hpp"
#include "web/context.hpp"
#include "web/form.hpp"

namespace {

using inputtest::Pairs;

// Splits the target at its first question mark: "/probe?a=1" gives the path "/probe" and the raw
// query "a=1". Without one, find returns npos and the whole target is the path. No
// percent-decoding is done, so path and raw_path are equal here.
std::unique_ptr<web::Context> makeContext(std::string_view method, std::string_view target, const Pairs& headers,
                                          std::string_view body) {
    auto ctx = std::make_unique<web::Context>();
    web::Request& req = ctx->request;
    req.method = method;
    req.target = target;
    const std::size_t question = target.find('?');
    req.raw_path = target.substr(0, question);
    req.path = req.raw_path;
    // Kept apart from the query text, because "/probe?" has a query that happens to be empty.
    req.has_query = question != std::string_view::npos;
    req.raw_query = req.has_query ? target.substr(question + 1) : std::string_view();
    for (const auto& [name, value] : headers) req.headers.push_back(web::Field{name, value});
    // The count is a field of its own and has to agree with the headers pushed above.
    req.header_count = req.headers.size();
    req.body = body;
    return ctx;
}

// What dispatch does before the route lookup.
void prepare(web::Context& ctx) {
    // GET and HEAD requests are left unprepared; for a GET, the first accessor that needs the form
    // builds it.
    if (ctx.request.method != "GET" && ctx.request.method != "HEAD") web::PrepareInput(ctx);
}

// The accessors as declared on their own; controllers reach them through BaseController.
std::string call(const middlewares::InputAccessors& input, std::string_view accessor, std::string_view key) {
    // Maps the accessor name in a test case to the call. Each result comes back as one string,
    // with lists rendered as text, so that a single comparison serves them all.
    if (accessor == "GetQuery") return input.GetQuery(key);
    if (accessor == "GetForm") return input.GetForm(key);
    if (accessor == "GetHeader") return input.GetHeader(key);
    if (accessor == "GetCookie") return input.GetCookie(key);
    if (accessor == "GetBody") return input.GetBody();
    if (accessor == "GetPath") return input.GetPath(key);
    if (accessor == "GetArray") return inputtest::RenderList(input.GetArray(key));
    // Without the reported failure, a misspelt name would give an empty string and could pass as a
    // correct empty answer.
    ADD_FAILURE() << "unknown accessor " << accessor;
    return {};
}

class InputAccessors : public ::testing::Test {
protected:
    // The tests change the process-wide framework settings, which would otherwise carry over into
    // the next test.
    void TearDown() override { settings::ResetForTest(); }
};

TEST_F(InputAccessors, AnswerEveryCase) {
    for (const inputtest::InputCase& c : inputtest::InputCases()) {
        SCOPED_TRACE(c.name);
        // Set before prepare runs and written again for each case, so one case's choice doesn't
        // affect the next.
        settings::MutableFramework().CopyRequestBody = c.copy_body;
        auto ctx = makeContext(c.method, c.target, c.headers, c.body);
        // No route lookup takes place here, so the path parameters are put in by hand.
        ctx->input.params = c.params;
        prepare(*ctx);
        const middlewares::BaseController controller(*ctx);
        EXPECT_EQ(call(controller, c.accessor, c.key), c.expected);
        web::CleanupInput(*ctx);
    }
}

TEST_F(InputAccessors, GetRequestsBuildTheFormOnFirstUse) {
    auto ctx = makeContext("GET", "/probe?a=1&_method=PUT", {}, "");
    const middlewares::BaseController controller(*ctx);
    // Creating the controller must not build the form; the first accessor call does that.
    EXPECT_FALSE(ctx->input.form_built);
    EXPECT_EQ(controller.GetQuery("a"), "1");
    EXPECT_TRUE(ctx->input.form_built);
    // Built once per request: later accessors read the same form.
    ctx->request.raw_query = "a=2";
    // GetForm answers from the query string too, because it reads the same form as GetQuery. The
    // value is still 1 since the form was built before raw_query changed.
    EXPECT_EQ(controller.GetForm("a"), "1");
    EXPECT_EQ(controller.GetQuery("_method"), "PUT");
}

TEST_F(InputAccessors, ReusedContextStartsAfresh) {
    auto ctx = makeContext("POST", "/probe?a=1", {{"Content-Type", "application/x-www-form-urlencoded"}}, "b=2");
    settings::MutableFramework().CopyRequestBody = true;
    prepare(*ctx);
    // The same controller is used before and after the reset, so it has to read through the
    // context and not keep values of its own.
    const middlewares::BaseController controller(*ctx);
    EXPECT_EQ(controller.GetForm("b"), "2");
    EXPECT_EQ(controller.GetBody(), "b=2");
    // Cleanup ends the first request before Reset makes the context ready for the second.
    web::CleanupInput(*ctx);

    ctx->Reset();
    ctx->request.method = "GET";
    ctx->request.raw_query = "c=3";
    EXPECT_EQ(controller.GetForm("b"), "");
    // The form flag must have been cleared with the old request; otherwise the form would not be
    // built again and c would not be found.
    EXPECT_EQ(controller.GetForm("c"), "3");
    EXPECT_EQ(controller.GetBody(), "");
}

TEST_F(InputAccessors, ListIndexesUpToWhatTheRequestJustifies) {
    struct Case {
        std::string query;
        std::size_t size;  // of the bound list
    };
    // With few values an index up to 1024 still binds; beyond that, and beyond
    // the number of values in the form, the index is ignored.
    const Case cases[] = {{"ids[1024]=x", 1025}, {"ids[1025]=x", 0}, {"ids[1025]=x&ids[0]=a", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto ctx = makeContext("GET", "/probe?" + c.query, {}, "");
        EXPECT_EQ(middlewares::BaseController(*ctx).GetArray("ids").size(), c.size);
    }

    // Many values justify a long list: 3000 values, the last index 2999.
    std::string query;
    // The indexes run downwards, so values appended in query order would come out reversed and
    // fail the comparison below.
    for (int i = 2999; i >= 0; --i) query += "ids[" + std::to_string(i) + "]=" + std::to_string(i) + "&";
    query += "ids[3002]=late";  // 3001 values: index 3002 is more than that
    auto ctx = makeContext("GET", "/probe?" + query, {}, "");
    const std::vector<std::string> list = middlewares::BaseController(*ctx).GetArray("ids");
    ASSERT_EQ(list.size(), 3000u);
    // An assertion, so the first wrong element ends the test instead of reporting up to 3000 of
    // them.
    for (std::size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i], std::to_string(i));
}

TEST_F(InputAccessors, ManyBracketKeysReadTheirBracketValue) {
    // Every "ids[0]x<n>" key looks up "ids[0]"; many of them stay correct.
    std::string query = "ids[0]=base";
    for (int i = 0; i < 20000; ++i) query += "&ids[0]x" + std::to_string(i) + "=v";
    auto ctx = makeContext("GET", "/probe?" + query, {}, "");
    // The 20000 extra keys all resolve to "ids[0]", so the list stays one element long and holds
    // "base", not the "v" given with them.
    EXPECT_EQ(inputtest::RenderList(middlewares::BaseController(*ctx).GetArray("ids")), R"(["base"])");
}

TEST_F(InputAccessors, CookieValuesWithControlBytesAreSkipped) {
    struct Case {
        std::string line;
        std::string key;
        std::string expected;
    };
    // The literals are split after the hex escapes because b is itself a hex digit and would be
    // read as part of the escape. A skipped cookie doesn't end the search: in "x=a\x01b; x=ok" the
    // second x is found.
    const Case cases[] = {
        {std::string("x=a\x01" "b; x=ok"), "x", "ok"},
        {"x=a\x7f" "b; x=ok", "x", "ok"},
        {"x=\ttab; x=ok", "x", "ok"},
        {"x=a;b", "x", "a"},
        {"x=\"\"", "x", ""},
        {"x=\"a\"\"", "x", ""},
        {"x=a b,c", "x", "a b,c"},
        {"bad@name=1; y=2", "", "2"},
        {"\"x\"=1; y=3", "", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto ctx = makeContext("GET", "/probe", {{"cookie", c.line}}, "");
        // In "x=a;b" the semicolon ends the value, which gives "a", while the space and comma in
        // "a b,c" are kept.
        EXPECT_EQ(middlewares::BaseController(*ctx).GetCookie(c.key), c.expected);
    }
}

}  // namespace
