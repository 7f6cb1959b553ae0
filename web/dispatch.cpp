#include "web/dispatch.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>

#include "base/text.hpp"
#include "logging/logger.hpp"
#include "settings/framework.hpp"
#include "web/client_address.hpp"
#include "web/error_pages.hpp"
#include "web/filter.hpp"
#include "web/form.hpp"
#include "web/http/answer.hpp"
#include "web/http/memory_budget.hpp"
#include "web/request_id.hpp"
#include "web/router.hpp"
#include "web/stack_trace.hpp"
#include "web/static/static_files.hpp"
#include "web/upstream_wait.hpp"

namespace web {

namespace {

constexpr std::string_view kUnknownFailure = "unknown failure";

// What dispatch reads of the framework settings: copied once at start-up, so
// no request looks at the settings record.
struct DispatchSettings {
    bool dev = true;             // run mode "dev": Server header, request records, developer page
    bool compact_json = false;   // run mode "prod"
    bool record = true;          // a request record is written
    bool enable_gzip = false;
    bool recover_panic = true;
    bool errors_show = true;
    bool errors_render = true;
    std::string server_name;
    std::string app_name;
    std::string access_logs_format;
    bool combined = false;       // records in the combined layout, with the request id and Redis time
};

// Written by ConfigureDispatch before serving only; never freed, as
// requests may still read it while the process exits.
DispatchSettings& g_settings = *new DispatchSettings();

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
    record.remote_addr = ClientAddress(request, ClientReading::kFirstForwarded).text();
    record.request_time_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started_at.time_since_epoch()).count();
    record.method = request.method;
    record.uri = request.target;
    record.protocol = request.Protocol();
    record.host = request.host;
    record.status = ctx.response.status() != 0 ? ctx.response.status() : 200;
    record.body_bytes = 0;
    if (g_settings.combined) {
        // The record is written before the answer is framed: its status and
        // body bytes are the ones framing will send. The pending status is
        // written just after this, and takes hold only over no status. A
        // stream's events go out after the hand-over, long after this
        // record, so a stream counts none of them.
        const int written = ctx.response.status();
        record.status = SentStatus(written <= 0 && ctx.output.pending_status != 0 ? ctx.output.pending_status : written);
        record.body_bytes =
            ctx.output.hand_over ? 0 : static_cast<std::int64_t>(SentBodyBytes(request, ctx.response, record.status));
        record.request_id = request.request_id;
        record.redis_wait_ns = ctx.output.upstream_wait_ns;
    }
    record.elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    record.referer = request.Header("Referer");
    record.user_agent = request.Header("User-Agent");
    record.remote_user = request.Header("Remote-User");
    logging::WriteAccessRecord(record, g_settings.access_logs_format);
}

// Steps after the refused-method check up to the request record; a failure
// anywhere in here is failure recovery's. The order is fixed: the method
// check, the filters' step before static files (a CORS preflight), static
// files, input preparation, the route, the filters' step on the route (CORS
// decoration, the contribution's rules), then the action. What needs no
// waiting is done here; the controller's run, or a filter's answer that needs
// waiting, is handed back for the caller to await, which spares a coroutine
// frame per request.
std::optional<boost::asio::awaitable<void>> answer(Context& ctx) {
    const Request& request = ctx.request;
    const std::size_t method_index = MethodIndex(request.method);
    if (method_index >= kMethodCount) {
        WriteMethodNotAllowed(ctx.response);
        return std::nullopt;
    }
    ctx.output.metric_method = kMethods[method_index];
    const bool filtered = !Filters().empty();
    if (filtered && RunFiltersBeforeStatic(ctx)) return std::nullopt;
    if (std::string_view(request.method) == "GET" || std::string_view(request.method) == "HEAD") {
        if (ServeStatic(ctx) || ctx.response.started()) {
            ctx.output.metric_route = "static";
            return std::nullopt;
        }
    } else if (!PrepareInput(ctx)) {
        // Other requests free the memory soon; this one may try again then.
        ctx.response.SetHeader("Retry-After", kRetryAfterSeconds);
        ctx.response.SetHeader("Connection", "close");
        RaiseError("503", ctx);
        return std::nullopt;
    }
    // The route is chosen by the request's own method; the _method override
    // only picks the action within it.
    const RouteEntry* entry = Routes().Find(request.method, request.path, ctx.input.params);
    if (entry == nullptr) {
        RaiseError("404", ctx);
        return std::nullopt;
    }
    ctx.output.metric_route = entry->pattern;
    // A POST's form was built by input preparation, so reading the override
    // ahead of the filters changes nothing they or the answer could see.
    const std::string_view method = effectiveMethod(ctx);
    std::string_view action = entry->ActionFor(method);
    if (action.empty()) action = method;
    if (filtered) {
        FilterOutcome outcome = RunFiltersOnRoute(ctx, *entry, action);
        if (outcome.answered) return std::move(outcome.answering);
    }
    return entry->controller.run(*entry->controller.prototype, ctx, action);
}

struct Failure {
    std::string text;
    StackTrace stack;
};

// A recovered failure that names a registered error code only raises that
// code; every other way of reporting a failure shows its stack.
bool raisesItsCode(const Failure& failure) { return g_settings.errors_show && HasErrorHandler(failure.text); }
bool reportsStack(const Failure& failure) { return !g_settings.recover_panic || !raisesItsCode(failure); }

HandlerEnd recover(Context& ctx, const Failure& failure, const std::vector<std::string>& stack) {
    const Request& request = ctx.request;

    if (!g_settings.recover_panic) {
        // Passed on as the HTTP server would see it: its error log gets the
        // failure and the stack, and the client gets no answer.
        std::string message = "panic serving " + request.remote_addr + ": " + failure.text;
        for (const std::string& line : stack) message.append("\n").append(line);
        logging::WriteLine("HTTP", message);
        return HandlerEnd::kCloseWithoutAnswer;
    }
    if (raisesItsCode(failure)) {
        RaiseError(failure.text, ctx);
        return HandlerEnd::kAnswer;
    }
    logging::Critical("the request url is ", request.path);
    logging::Critical("Handler crashed with error", failure.text);
    for (const std::string& line : stack) logging::Critical("%s", line);

    if (g_settings.dev && g_settings.errors_render) {
        ctx.response.WriteStatus(ctx.output.pending_status != 0 ? ctx.output.pending_status : 500);
        DeveloperPage page;
        page.app_name = g_settings.app_name;
        page.failure = failure.text;
        page.method = request.method;
        page.uri = request.target;
        page.client = ClientAddress(request, ClientReading::kFirstForwarded).text();
        page.stack = &stack;
        WriteDeveloperErrorPage(ctx.response, page);
        return HandlerEnd::kAnswer;
    }
    // Nothing written yet: a plain 500 tells the client the request failed
    // rather than pretending it succeeded with an empty 200.
    if (!ctx.response.started()) ctx.response.WriteStatus(500);
    return HandlerEnd::kAnswer;
}

// The stack recorded when the failure was thrown; the catch site's own stack
// when the throw was not recorded (a throw inside a shared library).
void failureStack(const void* object, const std::type_info* type, StackTrace& out) {
    if (!LastThrowStack(object, type, out)) CaptureStack(out, 1);
}

}  // namespace

void ConfigureDispatch(const settings::FrameworkSettings& framework) {
    g_settings.dev = framework.RunMode == "dev";
    g_settings.compact_json = framework.RunMode == "prod";
    g_settings.record = g_settings.dev || framework.AccessLogs;
    g_settings.enable_gzip = framework.EnableGzip;
    g_settings.recover_panic = framework.RecoverPanic;
    g_settings.errors_show = framework.EnableErrorsShow;
    g_settings.errors_render = framework.EnableErrorsRender;
    g_settings.server_name = framework.ServerName;
    g_settings.app_name = framework.AppName;
    g_settings.access_logs_format = framework.AccessLogsFormat;
    g_settings.combined = g_settings.record && framework.AccessLogsFormat == "COMBINED_FORMAT";
    if (g_settings.combined) {
        EnableRequestIds();
        EnableUpstreamTiming();
    }
}

bool IsAcceptedMethod(std::string_view method) { return MethodIndex(method) < kMethodCount; }

boost::asio::awaitable<HandlerEnd> Dispatch(Context& ctx) {
    std::chrono::system_clock::time_point started_at;
    std::chrono::steady_clock::time_point started;
    HandlerEnd end = HandlerEnd::kAnswer;
    bool failed = false;
    // Made only when something fails: its stack record is large.
    std::optional<Failure> failure;
    try {
        // First, so that whatever is logged about the request can name it.
        if (RequestIdsEnabled()) AssignRequestId(ctx.request);
        ctx.output.enable_gzip = g_settings.enable_gzip;
        ctx.output.compact_json = g_settings.compact_json;
        // The clocks are read only for the request record.
        const bool record = g_settings.record;
        if (record) {
            started_at = std::chrono::system_clock::now();
            started = std::chrono::steady_clock::now();
        }
        if (g_settings.dev) ctx.response.SetHeader("Server", g_settings.server_name);
        if (std::optional<boost::asio::awaitable<void>> run = answer(ctx)) co_await std::move(*run);
        // The action kept the connection for a stream of its own.
        if (ctx.output.hand_over) end = HandlerEnd::kHandOver;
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
        // Symbolising runs addr2line: on a thread of its own, so that this
        // I/O thread serves its other connections meanwhile.
        std::vector<std::string> stack;
        try {
            if (reportsStack(*failure)) stack = co_await ResolveStackAside(failure->stack);
        } catch (...) {
            // A stack without lines still reports the failure.
        }
        try {
            end = recover(ctx, *failure, stack);
        } catch (...) {
            // Reporting itself failed (memory, most likely): give up on this
            // connection rather than on the process.
            end = HandlerEnd::kCloseWithoutAnswer;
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
