/*
 * Looks up the handler for an error code in a process-wide table and builds the plain HTML pages
 * used as default answers. Start-up code fills the table, the service's handlers by overwriting
 * and the defaults only into gaps; RaiseError then searches it for each failed request. A default
 * handler is a plain function with its status compiled in, which passes that number to
 * WriteDefaultErrorPage. Both page writers assemble a string from shared HTML fragments, escape
 * the variable text and send the result in one write.
 */
#include "web/error_pages.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <system_error>

#include <boost/version.hpp>

#include "base/text.hpp"
#include "settings/framework.hpp"
#include "web/http/answer.hpp"

namespace web {

namespace {

using ErrorTable = std::map<std::string, ErrorHandler, std::less<>>;

// Written during start-up only (Init, the service's routes, the start hooks);
// read without a lock by request tasks afterwards.
ErrorTable& errorTable() {
    // Allocated once and never deleted, so the table stays usable while other static objects are
    // destroyed at exit.
    static ErrorTable* table = new ErrorTable();
    return *table;
}

// A code added here also needs a branch in defaultHandlerFor and a row in kExplanations; without
// the branch it would get the 504 page.
constexpr std::string_view kDefaultErrorCodes[] = {"401", "402", "403", "404", "405", "417",
                                                   "422", "500", "501", "502", "503", "504"};

// ErrorHandler is a bare function pointer and cannot carry a captured status, so each code gets
// its own instantiation.
template <int Code>
void defaultErrorPage(ResponseWriter& response, const Request&) {
    WriteDefaultErrorPage(response, Code);
}

// The last return stands for "504" and also catches unlisted text, so callers must pass only codes
// from kDefaultErrorCodes.
ErrorHandler defaultHandlerFor(std::string_view code) {
    if (code == "401") return &defaultErrorPage<401>;
    if (code == "402") return &defaultErrorPage<402>;
    if (code == "403") return &defaultErrorPage<403>;
    if (code == "404") return &defaultErrorPage<404>;
    if (code == "405") return &defaultErrorPage<405>;
    if (code == "417") return &defaultErrorPage<417>;
    if (code == "422") return &defaultErrorPage<422>;
    if (code == "500") return &defaultErrorPage<500>;
    if (code == "501") return &defaultErrorPage<501>;
    if (code == "502") return &defaultErrorPage<502>;
    if (code == "503") return &defaultErrorPage<503>;
    return &defaultErrorPage<504>;
}

// The status line for an error code: the code as a number, or 500 for a code
// that is not a three-digit number and so cannot be a status line.
int statusOfCode(std::string_view code) {
    int status = 0;
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    // The whole text must be consumed: "404" gives 404, while "404x" stops early, "42" is below
    // the range and "" fails to parse, so all three give 500.
    if (ec != std::errc() || end != code.data() + code.size() || status < 100 || status > 999) return 500;
    return status;
}

struct Explanation {
    int status;
    std::string_view text;
};

constexpr Explanation kExplanations[] = {
    {401, "The page you asked for needs credentials, and none that were sent were accepted."},
    {402, "The page you asked for needs a payment before it can be shown."},
    {403, "You are not allowed to see the page you asked for."},
    {404, "The page you asked for does not exist."},
    {405, "The page you asked for does not answer to the method of your request."},
    {417, "The server cannot meet the expectation named in the Expect header of your request."},
    {422, "Your request was well formed, but its content could not be processed."},
    {500, "The server met an unexpected condition and could not finish your request."},
    {501, "The server does not support what your request needs."},
    {502, "The server received an invalid answer from the server behind it."},
    {503, "The service cannot handle your request at the moment; please try again later."},
    {504, "The server behind this one did not answer in time."},
};

// Returns an empty view for a status without a row, which HasDefaultErrorPage relies on. The text
// has static lifetime, so the view never dangles.
std::string_view explanationOf(int status) {
    for (const Explanation& e : kExplanations) {
        if (e.status == status) return e.text;
    }
    return {};
}

// The fragments leave elements open for the next one to close: this one ends inside the title, the
// next inside the h1.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>";
constexpr std::string_view kPageTitleEnd =
    "</title>\n"
    "<style>body{font-family:sans-serif;margin:3em auto;max-width:40em;color:#222}"
    "footer{margin-top:3em;font-size:small;color:#777}</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>";
constexpr std::string_view kPageHeadingEnd = "</h1>\n<p>";
constexpr std::string_view kPageLink = "</p>\n<p><a href=\"/\">Back to the home page</a></p>\n<footer>Powered by ";
constexpr std::string_view kPageEnd = "</footer>\n</body>\n</html>\n";

}  // namespace

void CreateErrorHandlerTable() { (void)errorTable(); }

// A second registration for the same code replaces the first, so the last one wins.
void RegisterErrorHandler(std::string_view code, ErrorHandler handler) {
    ErrorTable& table = errorTable();
    // The table's transparent comparator lets this search by string_view without building a
    // std::string; only an insertion copies the code.
    const auto found = table.find(code);
    if (found != table.end()) {
        found->second = handler;
    } else {
        table.emplace(std::string(code), handler);
    }
}

bool HasErrorHandler(std::string_view code) { return errorTable().find(code) != errorTable().end(); }

void RegisterDefaultErrorHandlers() {
    for (const std::string_view code : kDefaultErrorCodes) {
        // Existing entries are kept, so this must run after the service registers its own
        // handlers, and running it twice changes nothing.
        if (!HasErrorHandler(code)) RegisterErrorHandler(code, defaultHandlerFor(code));
    }
}

void RaiseError(std::string_view code, Context& ctx) {
    const ErrorTable& table = errorTable();
    // With "404" raised but only "503" registered, the client gets status 503 and that handler's
    // body, not 404.
    for (const std::string_view candidate : {code, std::string_view("503"), std::string_view("500")}) {
        const auto found = table.find(candidate);
        if (found == table.end()) continue;
        ctx.response.WriteStatus(statusOfCode(candidate));
        found->second(ctx.response, ctx.request);
        return;
    }
    // An empty table still gives an answer: "404" yields status 404 with body "404", and "oops"
    // yields status 500 with body "oops".
    ctx.response.WriteStatus(statusOfCode(code));
    ctx.response.Write(code);
}

void WriteMethodNotAllowed(ResponseWriter& response) {
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    response.WriteStatus(405);
    response.Write("Method Not Allowed\n");
}

bool HasDefaultErrorPage(int status) { return !explanationOf(status).empty(); }

// Leaves the status line to the caller. A status without an explanation still yields a complete
// page, with an empty paragraph.
void WriteDefaultErrorPage(ResponseWriter& response, int status) {
    const std::string_view reason = ReasonPhrase(status);
    std::string page;
    page.reserve(1024);
    page.append(kPageHead);
    base::AppendHtmlEscaped(page, reason);
    page.append(kPageTitleEnd);
    base::AppendDecimal(page, status);
    page.push_back(' ');
    base::AppendHtmlEscaped(page, reason);
    page.append(kPageHeadingEnd);
    base::AppendHtmlEscaped(page, explanationOf(status));
    page.append(kPageLink);
    base::AppendHtmlEscaped(page, settings::kFrameworkName);
    page.push_back(' ');
    base::AppendHtmlEscaped(page, settings::kFrameworkVersion);
    page.append(kPageEnd);

    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.Write(page);
}

// The views in `page` are read only during this call, so their text need only outlive it.
void WriteDeveloperErrorPage(ResponseWriter& response, const DeveloperPage& page) {
    std::string html;
    html.reserve(2048);
    html.append(kPageHead);
    base::AppendHtmlEscaped(html, page.app_name);
    html.push_back(':');
    base::AppendHtmlEscaped(html, page.failure);
    html.append(kPageTitleEnd);
    base::AppendHtmlEscaped(html, page.app_name);
    html.push_back(':');
    base::AppendHtmlEscaped(html, page.failure);
    // Closes the h1 here instead of using kPageHeadingEnd, because a table follows rather than a
    // paragraph.
    html.append("</h1>\n<table>\n<tr><th>Request Method:</th><td>");
    base::AppendHtmlEscaped(html, page.method);
    html.append("</td></tr>\n<tr><th>Request URL:</th><td>");
    base::AppendHtmlEscaped(html, page.uri);
    html.append("</td></tr>\n<tr><th>RemoteAddr:</th><td>");
    base::AppendHtmlEscaped(html, page.client);
    html.append("</td></tr>\n</table>\n<h2>Stack</h2>\n<pre>");
    // A null stack leaves the pre block empty.
    if (page.stack != nullptr) {
        for (const std::string& line : *page.stack) {
            base::AppendHtmlEscaped(html, line);
            html.push_back('\n');
        }
    }
    html.append("</pre>\n<footer>");
    base::AppendHtmlEscaped(html, settings::kFrameworkName);
    html.push_back(' ');
    base::AppendHtmlEscaped(html, settings::kFrameworkVersion);
    // Appended unescaped because &middot; is markup; escaping would show the entity as text.
    html.append(" &middot; C++ runtime GCC " __VERSION__ " &middot; Boost ");
    // BOOST_VERSION packs three numbers: 108300 gives 108300 / 100000 = 1, 1083 % 1000 = 83 and
    // 108300 % 100 = 0, shown as 1.83.0.
    html.append(std::to_string(BOOST_VERSION / 100000))
        .append(".")
        .append(std::to_string(BOOST_VERSION / 100 % 1000))
        .append(".")
        .append(std::to_string(BOOST_VERSION % 100));
    html.append(kPageEnd);

    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.Write(html);
}

}  // namespace web
