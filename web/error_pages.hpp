// Error answers, in one place: the error-handler table behind error raising
// (the service registers its own handlers, the framework's default pages fill
// the gaps), the 405 "Method Not Allowed" answer shared by refused methods and
// the controllers' default actions, the default HTML error pages and the
// developer error page. The table is written during start-up only and read
// without a lock once serving starts; everything else is stateless and safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"

namespace web {

// ---- the error-handler table ------------------------------------------------

using ErrorHandler = void (*)(ResponseWriter& response, const Request& request);

// Start-up only (framework initialisation): creates the empty table, so that
// it exists before the service registers its handlers.
void CreateErrorHandlerTable();
// Start-up only.
void RegisterErrorHandler(std::string_view code, ErrorHandler handler);
// Whether `code` has an entry in the error-handler table.
bool HasErrorHandler(std::string_view code);
// Enters the framework's default page for each of the codes 401 402 403 404
// 405 417 422 500 501 502 503 504 that has no entry yet. Start-up only.
void RegisterDefaultErrorHandlers();
// Error raising: the handler for `code`, else "503", else "500". The status
// (the found code as a number) is written first, then the handler runs; with
// none of the three in the table the code text becomes the body.
void RaiseError(std::string_view code, Context& ctx);

// ---- fixed answers and pages --------------------------------------------------

// Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff",
// status 405 and the body "Method Not Allowed\n".
void WriteMethodNotAllowed(ResponseWriter& response);

// The codes that have a default page: 401 402 403 404 405 417 422 500 501 502 503 504.
bool HasDefaultErrorPage(int status);

// Sets Content-Type to HTML and writes the default page of `status` as the
// body: the reason phrase as title, a short explanation, a link to "/" and a
// footer naming the framework and its version.
void WriteDefaultErrorPage(ResponseWriter& response, int status);

// What the developer error page shows about a failed request.
struct DeveloperPage {
    std::string_view app_name;
    std::string_view failure;
    std::string_view method;
    std::string_view uri;     // as received
    std::string_view client;  // client address
    const std::vector<std::string>* stack = nullptr;  // "file:line", innermost first
};

// Sets Content-Type to HTML and writes the developer error page as the body;
// every text on it is HTML-escaped. The status is the caller's to write.
void WriteDeveloperErrorPage(ResponseWriter& response, const DeveloperPage& page);

}  // namespace web
