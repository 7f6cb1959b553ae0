// Error answers: the error-handler table and error raising with its
// fallbacks, the reason phrases, the fixed 405 answer, the default pages and
// the developer error page, written into a request context.
#include "web/error_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/framework.hpp"
#include "web/context.hpp"

namespace {

// The error functions are called directly on leased contexts, without dispatch or routes. Tests
// that raise or look up a code call registerOnce first, so they pass in any order; those that only
// write a page or a fixed answer don't need the table. Handlers that a test adds stay in the
// process-wide table, so each test picks codes that no other test here relies on. This handler
// sends a bare 404, which its empty body tells apart from the default page.
void emptyNotFound(web::ResponseWriter& response, const web::Request&) { response.WriteStatus(404); }

// The table is process-wide and filled once, as start-up would: the service's
// own not-found handler first, then the defaults for the remaining codes.
void registerOnce() {
    // The initialiser runs on the first call only, whichever test makes it.
    static const bool done = [] {
        web::CreateErrorHandlerTable();
        web::RegisterErrorHandler("404", &emptyNotFound);
        web::RegisterDefaultErrorHandlers();
        return true;
    }();
    (void)done;
}

// Every response header as "Name: value" lines, in order.
std::string headerLines(const web::ResponseWriter& response) {
    std::string text;
    for (std::size_t i = 0; i < response.header_count(); ++i) {
        text += response.headers()[i].name + ": " + response.headers()[i].value + "\n";
    }
    return text;
}

// ---- error raising ---------------------------------------------------------------

TEST(RaiseError, WritesTheStatusFirstSoTheHandlerCannotChangeIt) {
    registerOnce();
    web::RegisterErrorHandler("499", [](web::ResponseWriter& response, const web::Request&) {
        // Tries to change the status on purpose. The header and the body that follow must still
        // get through.
        response.WriteStatus(200);
        response.SetHeader("X-From", "handler");
        response.Write("custom");
    });
    web::ContextLease ctx;
    web::RaiseError("499", *ctx);
    // RaiseError has written 499 before the handler runs, and the first status written stands, so
    // the handler's 200 has no effect.
    EXPECT_EQ(ctx->response.status(), 499);
    EXPECT_EQ(ctx->response.Header("X-From"), "handler");
    EXPECT_EQ(ctx->response.body(), "custom");
}

TEST(RaiseError, UnknownCodesFallBackToTheServiceUnavailablePage) {
    registerOnce();
    web::ContextLease ctx;
    // Looks like a status but has no handler, so the answer takes the 503 of the fallback page and
    // not 599.
    web::RaiseError("599", *ctx);
    EXPECT_EQ(ctx->response.status(), 503);
    EXPECT_NE(ctx->response.body().find("<title>Service Unavailable</title>"), std::string::npos);
}

TEST(RaiseError, DefaultsKeepTheServiceNotFoundEntry) {
    registerOnce();
    // The codes that must have a handler after registration, whether it came from the defaults or,
    // for 404, from the service.
    for (const std::string_view code : {"401", "402", "403", "404", "405", "417", "422", "500", "501", "502", "503",
                                        "504"}) {
        EXPECT_TRUE(web::HasErrorHandler(code)) << code;
    }
    web::ContextLease ctx;
    web::RaiseError("404", *ctx);
    EXPECT_EQ(ctx->response.status(), 404);
    // The default page would have filled the body; an empty one shows that the defaults did not
    // replace the service's entry.
    EXPECT_EQ(ctx->response.body(), "");
}

TEST(RaiseError, ACodeThatIsNoStatusAnswers500WithItsOwnHandler) {
    registerOnce();
    // "quota" is no number and "42" is too small for an HTTP status. Both are registered, so their
    // own handlers run rather than the 503 fallback, but under status 500.
    web::RegisterErrorHandler("quota", [](web::ResponseWriter& response, const web::Request&) {
        response.Write("over quota");
    });
    web::RegisterErrorHandler("42", [](web::ResponseWriter& response, const web::Request&) {
        response.Write("forty-two");
    });
    const std::pair<std::string_view, std::string_view> kCases[] = {{"quota", "over quota"}, {"42", "forty-two"}};
    for (const auto& [code, body] : kCases) {
        SCOPED_TRACE(code);
        // A new lease for each case, so that the second status and body can't be left over from
        // the first.
        web::ContextLease ctx;
        web::RaiseError(code, *ctx);
        EXPECT_EQ(ctx->response.status(), 500);
        EXPECT_EQ(ctx->response.body(), body);
    }
}

// ---- fixed answers and pages ------------------------------------------------------

TEST(WriteMethodNotAllowed, IsOnePlainTextAnswer) {
    web::ContextLease ctx;
    web::WriteMethodNotAllowed(ctx->response);
    EXPECT_EQ(ctx->response.status(), 405);
    // Compares the complete header text, so an additional header or another order fails too.
    EXPECT_EQ(headerLines(ctx->response), "Content-Type: text/plain; charset=utf-8\n"
                                          "X-Content-Type-Options: nosniff\n");
    EXPECT_EQ(ctx->response.body(), "Method Not Allowed\n");
}

TEST(DefaultErrorPage, IsOneTemplateWithTitleExplanationLinkAndFooter) {
    web::ContextLease ctx;
    web::WriteDefaultErrorPage(ctx->response, 417);
    // Refers to the body inside the leased context, so it may be used only while ctx is held.
    const std::string& page = ctx->response.body();
    EXPECT_NE(page.find("<title>Expectation Failed</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>417 Expectation Failed</h1>"), std::string::npos);
    // Part of the explanation for 417, so this checks that the text belongs to the code and not
    // just that the template was filled.
    EXPECT_NE(page.find("Expect header"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/\">"), std::string::npos);
    EXPECT_NE(page.find(std::string("Powered by ") + settings::kFrameworkName + " " + settings::kFrameworkVersion),
              std::string::npos);
    EXPECT_EQ(ctx->response.Header("Content-Type"), "text/html; charset=utf-8");
    for (const int code : {401, 402, 403, 404, 405, 417, 422, 500, 501, 502, 503, 504}) {
        EXPECT_TRUE(web::HasDefaultErrorPage(code)) << code;
    }
    // Not every error status has a page of its own: 400 has none.
    EXPECT_FALSE(web::HasDefaultErrorPage(400));
}

TEST(DeveloperErrorPage, EscapesEveryTextAndLeavesTheStatusToTheCaller) {
    // The page only points to this vector, so it has to live until the page has been written. The
    // second entry has markup characters, to show that stack lines are escaped too.
    const std::vector<std::string> stack = {"web/a.cpp:1", "<inlined> & more"};
    web::DeveloperPage page;
    // Each text carries characters that HTML treats specially: a double quote here, angle brackets
    // in the failure, single quotes in the URI.
    page.app_name = "app\"1";
    page.failure = "bad <input>";
    page.method = "GET";
    page.uri = "/x?a='b'";
    page.client = "192.0.2.1";
    page.stack = &stack;
    web::ContextLease ctx;
    web::WriteDeveloperErrorPage(ctx->response, page);
    const std::string& html = ctx->response.body();
    // Title and heading both join application name and failure with a colon. Quotes become numeric
    // references, 34 for the double and 39 for the single one; angle brackets and ampersands
    // become named ones.
    EXPECT_NE(html.find("<title>app&#34;1:bad &lt;input&gt;</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("<h1>app&#34;1:bad &lt;input&gt;</h1>"), std::string::npos) << html;
    EXPECT_NE(html.find("<tr><th>Request Method:</th><td>GET</td></tr>\n"
                        "<tr><th>Request URL:</th><td>/x?a=&#39;b&#39;</td></tr>\n"
                        "<tr><th>RemoteAddr:</th><td>192.0.2.1</td></tr>"),
              std::string::npos)
        << html;
    // Each stack entry is escaped and ends with a newline, the last one included.
    EXPECT_NE(html.find("<pre>web/a.cpp:1\n&lt;inlined&gt; &amp; more\n</pre>"), std::string::npos) << html;
    EXPECT_EQ(ctx->response.Header("Content-Type"), "text/html; charset=utf-8");
    // The status stays the caller's: a body alone implies 200.
    EXPECT_EQ(ctx->response.status(), 200);
}

}  // namespace
