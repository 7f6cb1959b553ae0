#include "web/dispatch.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>

#include "logging/logger.hpp"
#include "settings/framework.hpp"
#include "web/error_pages.hpp"
#include "web/form.hpp"
#include "web/router.hpp"
#include "web/stack_trace.hpp"
#include "web/static/static_files.hpp"

namespace web {

namespace {

constexpr std::string_view kUnknownFailure = "unknown failure";

std::string_view effectiveMethod(Context& ctx) {
    const std::string_view method = ctx.request.method;
    if (method != "POST") return method;
    EnsureForm(ctx);
    const std::vector<std::string>* values = FindFormValues(ctx.input.form, "_method");
    if (values == nullptr || values->empty()) return method;
    if ((*values)[0] == "PUT") return "PUT";
    if ((*values)[0] == "DELETE") return "DELETE";
    return method;
}

void writeRequestRecord(const Context& ctx, std::chrono::system_clock::time_point started_at,
                        std::chrono::steady_clock::time_point started) {
    const Request& request = ctx.request;
    logging::AccessRecord record;
    record.remote_addr = ClientAddress(request);
    record.request_time_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started_at.time_since_epoch()).count();
    record.method = request.method;
    record.uri = request.target;
    record.protocol = request.Protocol();
    record.host = request.host;
    record.status = ctx.response.status() != 0 ? ctx.response.status() : 200;
    record.body_bytes = 0;
    record.elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    record.referer = request.Header("Referer");
    record.user_agent = request.Header("User-Agent");
    record.remote_user = request.Header("Remote-User");
    logging::WriteAccessRecord(record, settings::Framework().AccessLogsFormat);
}

// Steps after the refused-method check up to the request record; a failure
// anywhere in here is failure recovery's. What needs no waiting is done here;
// the controller's run, when there is one, is handed back for the caller to
// await, which spares a coroutine frame per request.
std::optional<boost::asio::awaitable<void>> answer(Context& ctx) {
    const Request& request = ctx.request;
    if (!IsAcceptedMethod(request.method)) {
        WriteMethodNotAllowed(ctx.response);
        return std::nullopt;
    }
    if (std::string_view(request.method) == "GET" || std::string_view(request.method) == "HEAD") {
        if (ServeStatic(ctx) || ctx.response.started()) return std::nullopt;
    } else {
        PrepareInput(ctx);
    }
    // The route is chosen by the request's own method; the _method override
    // only picks the action within it.
    const RouteEntry* entry = Routes().Find(request.method, request.path, ctx.input.params);
    if (entry == nullptr) {
        RaiseError("404", ctx);
        return std::nullopt;
    }
    const std::string_view method = effectiveMethod(ctx);
    std::string_view action = entry->ActionFor(method);
    if (action.empty()) action = method;
    return entry->controller.run(*entry->controller.prototype, ctx, action);
}

struct Failure {
    std::string text;
    StackTrace stack;
};

DispatchEnd recover(Context& ctx, const Failure& failure) {
    const settings::FrameworkSettings& framework = settings::Framework();
    const Request& request = ctx.request;
    const std::vector<std::string> stack = ResolveStack(failure.stack);

    if (!framework.RecoverPanic) {
        // Passed on as the HTTP server would see it: its error log gets the
        // failure and the stack, and the client gets no answer.
        std::string message = "panic serving " + request.remote_addr + ": " + failure.text;
        for (const std::string& line : stack) message.append("\n").append(line);
        logging::WriteLine("HTTP", message);
        return DispatchEnd::kCloseWithoutAnswer;
    }
    if (framework.EnableErrorsShow && HasErrorHandler(failure.text)) {
        RaiseError(failure.text, ctx);
        return DispatchEnd::kAnswer;
    }
    logging::Critical("the request url is ", request.path);
    logging::Critical("Handler crashed with error", failure.text);
    for (const std::string& line : stack) logging::Critical("%s", line);

    if (framework.RunMode == "dev" && framework.EnableErrorsRender) {
        ctx.response.WriteStatus(ctx.output.pending_status != 0 ? ctx.output.pending_status : 500);
        DeveloperPage page;
        page.app_name = framework.AppName;
        page.failure = failure.text;
        page.method = request.method;
        page.uri = request.target;
        page.client = ClientAddress(request);
        page.stack = &stack;
        WriteDeveloperErrorPage(ctx.response, page);
        return DispatchEnd::kAnswer;
    }
    // Nothing written yet: a plain 500 tells the client the request failed
    // rather than pretending it succeeded with an empty 200.
    if (!ctx.response.started()) ctx.response.WriteStatus(500);
    return DispatchEnd::kAnswer;
}

// The stack recorded when the failure was thrown; the catch site's own stack
// when the throw was not recorded (a throw inside a shared library).
void failureStack(const void* object, const std::type_info* type, StackTrace& out) {
    if (!LastThrowStack(object, type, out)) CaptureStack(out, 1);
}

}  // namespace

bool IsAcceptedMethod(std::string_view method) { return MethodIndex(method) < kMethodCount; }

bool SplitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view h;
    if (!address.empty() && address[0] == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos) return false;
        // The closing bracket must be followed by the port separator.
        if (close + 1 != colon) return false;
        h = address.substr(1, close - 1);
        if (h.find_first_of("[]") != std::string_view::npos) return false;
    } else {
        h = address.substr(0, colon);
        if (h.find_first_of("[]:") != std::string_view::npos) return false;
    }
    const std::string_view p = address.substr(colon + 1);
    if (p.find_first_of("[]") != std::string_view::npos) return false;
    host = h;
    port = p;
    return true;
}

std::string_view ClientAddress(const Request& request) {
    const std::string_view forwarded = request.Header("X-Forwarded-For");
    const std::string_view first = forwarded.substr(0, forwarded.find(','));
    std::string_view host;
    std::string_view port;
    if (!first.empty()) {
        if (SplitHostPort(first, host, port)) return host;
        return first;
    }
    if (SplitHostPort(request.remote_addr, host, port)) return host;
    return request.remote_addr;
}

boost::asio::awaitable<DispatchEnd> Dispatch(Context& ctx) {
    std::chrono::system_clock::time_point started_at;
    std::chrono::steady_clock::time_point started;
    DispatchEnd end = DispatchEnd::kAnswer;
    bool failed = false;
    // Made only when something fails: its stack record is large.
    std::optional<Failure> failure;
    try {
        const settings::FrameworkSettings& framework = settings::Framework();
        ctx.output.enable_gzip = framework.EnableGzip;
        const bool dev = std::string_view(framework.RunMode) == "dev";
        // The clocks are read only for the request record.
        const bool record = dev || framework.AccessLogs;
        if (record) {
            started_at = std::chrono::system_clock::now();
            started = std::chrono::steady_clock::now();
        }
        if (dev) ctx.response.SetHeader("Server", framework.ServerName);
        if (std::optional<boost::asio::awaitable<void>> run = answer(ctx)) co_await std::move(*run);
        if (record) writeRequestRecord(ctx, started_at, started);
        if (ctx.output.pending_status != 0) ctx.response.WriteStatus(ctx.output.pending_status);
    } catch (const std::exception& e) {
        failed = true;
        failure.emplace();
        failure->text = e.what();
        failureStack(dynamic_cast<const void*>(&e), nullptr, failure->stack);
    } catch (...) {
        failed = true;
        failure.emplace();
        failure->text = kUnknownFailure;
        failureStack(nullptr, abi::__cxa_current_exception_type(), failure->stack);
    }
    if (failed) {
        try {
            end = recover(ctx, *failure);
        } catch (...) {
            // Reporting itself failed (memory, most likely): give up on this
            // connection rather than on the process.
            end = DispatchEnd::kCloseWithoutAnswer;
        }
    }
    try {
        CleanupInput(ctx);
    } catch (...) {
        // Leftover temporary files are not worth a failed answer.
    }
    co_return end;
}

}  // namespace web
