/*
 * Answers liveness checks, readiness probes and Prometheus scrapes from a second HTTP server that
 * runs on a thread of its own. Install hands start and stop to the web layer; start opens the
 * listener and sets the thread serving, and from then on handle picks the answer by path. A
 * readiness probe goes to ready, which starts or joins one shared ping coroutine, while a scrape
 * goes to MetricsText, where one function after another appends its families to a single string.
 * The probe in flight is shared without a lock because this server runs one thread. stop does
 * nothing unless start has succeeded.
 */
#include "admin/admin.hpp"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin/process_figures.hpp"
#include "base/shared_outcome.hpp"
#include "base/text.hpp"
#include "logging/logger.hpp"
#include "models/cache.hpp"
#include "models/contribution.hpp"
#include "settings/framework.hpp"
#include "settings/store.hpp"
#include "web/app.hpp"
#include "web/event_stream.hpp"
#include "web/http/listen_address.hpp"
#include "web/http/memory_budget.hpp"
#include "web/http/request_metrics.hpp"
#include "web/rate_limit.hpp"
#include "web/server.hpp"

namespace admin {

namespace {

namespace net = boost::asio;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";
// The time-out answer in ready spells this out as "within 1s", so the two have to change together.
constexpr auto kReadyWithin = std::chrono::seconds(1);
// The administration server is for scrapes and probes: a client that holds a
// connection longer than this is dropped.
constexpr std::int64_t kTimeoutSeconds = 10;

// Stays null until start has opened the listener, which is how stop knows whether there is
// anything to end.
web::HttpServer* g_server = nullptr;
// Destroying a std::thread that is still joinable terminates the process, so stop has to join this
// one before static objects are destroyed.
std::thread g_thread;
// Taken when the process starts serving; the figure process_start_time_seconds.
double g_started_at = 0;

// Writes one whole answer. A caller that needs a further header sets it before the call, as handle
// does with Allow.
void answer(web::Context& ctx, int status, std::string_view type, std::string_view body) {
    ctx.response.SetHeader("Content-Type", type);
    ctx.response.WriteStatus(status);
    ctx.response.Write(body);
}

// ---- /readyz ----------------------------------------------------------------

// At most one PING is in flight: probes that arrive while it is share its
// outcome, so a burst of them costs Redis one connection. g_probe is touched
// only on the administration server's one thread.
using Probe = base::SharedOutcome<base::Status>;
// Clearing this does not take the outcome from those waiting: ping and each ready hold a reference
// of their own.
std::shared_ptr<Probe> g_probe;  // the PING in flight, if any

// The probe is taken by value, so the coroutine's frame keeps it alive even when every ready that
// waited has timed out and returned.
net::awaitable<void> ping(std::shared_ptr<Probe> probe) {
    base::Status outcome;
    try {
        outcome = co_await models::PingRedis();
    } catch (...) {
        // Those waiting time out; the next probe pings afresh.
        if (g_probe == probe) g_probe.reset();
        // net::detached discards an exception that leaves the coroutine, so this failure shows
        // only as the waiters' time-out.
        throw;
    }
    // Cleared before the outcome is set, so a probe that arrives from here on sends a PING of its
    // own and is not given an old result. The comparison makes sure that only this PING's own
    // entry is removed.
    if (g_probe == probe) g_probe.reset();
    probe->Set(std::move(outcome));
}

// Each caller waits its own full second, whoever started the PING. Say one probe starts it at 0 ms
// and another joins at 400 ms. If Redis answers at 700 ms, both get 200; if it answers at 1200 ms,
// the first has had its 503 at 1000 ms and the second, waiting until 1400 ms, still gets 200.
net::awaitable<void> ready(web::Context& ctx) {
    std::shared_ptr<Probe> probe = g_probe;
    if (!probe) {
        // Stored before ping is spawned, so that a probe handled while the PING is under way finds
        // it and joins.
        probe = g_probe = std::make_shared<Probe>();
        // The PING goes on after a time-out until its own deadlines end it;
        // the answer does not wait for that.
        net::co_spawn(co_await net::this_coro::executor, ping(probe), net::detached);
    }
    (void)co_await probe->WaitFor(kReadyWithin);
    // The wait's own result is ignored; what counts is whether an outcome is there. ping may have
    // cleared g_probe by now, so it is read through the local pointer.
    const base::Status* outcome = probe->get();
    if (outcome == nullptr) {
        answer(ctx, 503, kPlainText, "no answer to PING within 1s");
    } else if (!outcome->ok()) {
        answer(ctx, 503, kPlainText, outcome->error().text);
    } else {
        answer(ctx, 200, kPlainText, "ok");
    }
}

// ---- /metrics ---------------------------------------------------------------

void appendNumber(std::string& out, std::uint64_t value) { base::AppendDecimal(out, value); }

void appendNumber(std::string& out, double value) {
    char text[64];
    // Fifteen significant digits keep a start time such as 1700000000 whole, where the default six
    // would give 1.7e+09. The longest possible result is far below 64 characters, so nothing is
    // cut off and n is the length to append.
    const int n = std::snprintf(text, sizeof text, "%.15g", value);
    out.append(text, static_cast<std::size_t>(n));
}

// A label value with the exposition format's three escapes.
void appendLabel(std::string& out, std::string_view value) {
    // A single pass over the input, so the backslashes added here are not escaped again. An
    // unescaped quote would end the label value early and make the line unreadable to a scraper.
    for (const char c : value) {
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '"') {
            out.append("\\\"");
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
}

// Opens a family, so it is called once for each name and before that family's samples. The help is
// written unescaped and must therefore hold no backslash or line break.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The type of value picks the appendNumber overload: std::uint64_t is written exactly, double with
// fifteen digits. An int would fit both overloads equally well and not compile, hence the casts in
// the callers.
template <class Number>
void sample(std::string& out, std::string_view name, Number value) {
    out.append(name).append(" ");
    appendNumber(out, value);
    out.append("\n");
}

void requestFamilies(std::string& out) {
    family(out, "quorvane_http_requests_total", "counter",
           "Requests answered on the main port, by method, route and status; route \"none\" matched nothing, "
           "\"refused\" could not be read.");
    // An entry of GET, none, 404 and 3 ends up as {method="GET",route="none",code="404"} 3. With
    // no entries, the family still gets its HELP and TYPE lines.
    web::ForEachRequestCount([&out](const web::RequestCount& count) {
        out.append("quorvane_http_requests_total{method=\"");
        appendLabel(out, count.method);
        out.append("\",route=\"");
        appendLabel(out, count.route);
        out.append("\",code=\"");
        base::AppendDecimal(out, static_cast<std::uint64_t>(count.status));
        out.append("\"} ");
        appendNumber(out, count.count);
        out.append("\n");
    });
    family(out, "quorvane_http_request_duration_seconds", "histogram",
           "Time from the end of reading a request to the end of writing its answer.");
    // Read once, so that the buckets, the sum and the count below come from the same call.
    const web::DurationFigures durations = web::RequestDurations();
    // Relies on cumulative being one longer than kDurationBuckets, the extra entry being +Inf, and
    // on the counts being added up already. With bounds 0.1 and 1 and requests of 0.05, 0.5 and 3
    // seconds, the entries would be 1, 2 and 3.
    for (std::size_t i = 0; i < durations.cumulative.size(); ++i) {
        out.append("quorvane_http_request_duration_seconds_bucket{le=\"");
        if (i < web::kDurationBuckets.size()) {
            appendNumber(out, web::kDurationBuckets[i]);
        } else {
            out.append("+Inf");
        }
        out.append("\"} ");
        appendNumber(out, durations.cumulative[i]);
        out.append("\n");
    }
    sample(out, "quorvane_http_request_duration_seconds_sum", durations.sum_seconds);
    // The format wants the count to equal the +Inf bucket, so it is taken from that very entry.
    sample(out, "quorvane_http_request_duration_seconds_count", durations.cumulative.back());
}

// Requests past the budget are refused with 503, so what is held against the
// limit is the warning that refusals are near.
void memoryFamilies(std::string& out) {
    family(out, "quorvane_request_memory_budget_bytes", "gauge",
           "Request bytes all requests in progress may hold in memory together (requestMemoryBudget).");
    sample(out, "quorvane_request_memory_budget_bytes", static_cast<std::uint64_t>(web::RequestMemoryBudget()));
    family(out, "quorvane_request_memory_in_use_bytes", "gauge",
           "Request bytes held in memory by requests in progress now.");
    sample(out, "quorvane_request_memory_in_use_bytes", static_cast<std::uint64_t>(web::RequestMemoryInUse()));
}

void poolFamilies(std::string& out) {
    const models::ClientFigures pool = models::ConnectionFigures();
    // A negative figure becomes 0 here; cast to unsigned as it is, -1 would be shown as
    // 18446744073709551615.
    const auto open = static_cast<std::uint64_t>(pool.open > 0 ? pool.open : 0);
    const std::uint64_t idle = pool.idle;
    family(out, "quorvane_redis_pool_open_connections", "gauge", "Redis connections open: in use, idle or being dialled.");
    sample(out, "quorvane_redis_pool_open_connections", open);
    family(out, "quorvane_redis_pool_idle_connections", "gauge", "Redis connections idle in the pool.");
    sample(out, "quorvane_redis_pool_idle_connections", idle);
    family(out, "quorvane_redis_pool_in_use_connections", "gauge", "Redis connections borrowed or being dialled.");
    // 8 open and 5 idle give 3 in use. Should idle exceed open, the unsigned subtraction would
    // wrap round to a huge number, so 0 is written.
    sample(out, "quorvane_redis_pool_in_use_connections", open > idle ? open - idle : 0);
    // Left out where connections are not what runs out (pipelined), rather
    // than a limit in-use could never reach.
    if (pool.open_limit > 0) {
        family(out, "quorvane_redis_pool_max_connections", "gauge",
               "Redis connections the pool may hold open at once; borrows past it are refused.");
        sample(out, "quorvane_redis_pool_max_connections", static_cast<std::uint64_t>(pool.open_limit));
    }
    family(out, "quorvane_redis_pool_dials_total", "counter", "New Redis connections attempted.");
    sample(out, "quorvane_redis_pool_dials_total", pool.dials);
    family(out, "quorvane_redis_pool_dial_failures_total", "counter", "New Redis connections that failed.");
    sample(out, "quorvane_redis_pool_dial_failures_total", pool.dial_failures);
    family(out, "quorvane_redis_pool_exhausted_total", "counter", "Borrows refused because every connection was open.");
    sample(out, "quorvane_redis_pool_exhausted_total", pool.exhausted);
    family(out, "quorvane_redis_pool_broken_total", "counter", "Connections closed on return after a failure.");
    sample(out, "quorvane_redis_pool_broken_total", pool.broken);
    family(out, "quorvane_redis_pool_stale_pruned_total", "counter", "Idle connections closed for their age.");
    sample(out, "quorvane_redis_pool_stale_pruned_total", pool.stale_pruned);

    family(out, "quorvane_redis_errors_total", "counter", "Failed counter commands, by what failed.");
    for (const models::RedisErrorCount& errors : models::RedisErrorCounts()) {
        // The kind is written unescaped, unlike the method and route labels, so it has to be free
        // of quotes, backslashes and line breaks.
        out.append("quorvane_redis_errors_total{kind=\"").append(errors.kind).append("\"} ");
        appendNumber(out, errors.count);
        out.append("\n");
    }
}

// Only when idempotency or a rate limit is on: with both off the figures are
// those of a plain counter.
void contributionFamilies(std::string& out) {
    const auto events = models::ContributionEventCounts();
    // The event's numeric value is the index, so the enumerators and the array have to keep the
    // same order.
    const auto count = [&](models::ContributionEvent event) { return events[static_cast<std::size_t>(event)]; };
    family(out, "quorvane_contributions_replayed_total", "counter",
           "Contributions answered with the answer remembered for their Idempotency-Key.");
    sample(out, "quorvane_contributions_replayed_total", count(models::ContributionEvent::kReplayed));
    family(out, "quorvane_contributions_refused_total", "counter", "Contributions refused, by reason.");
    out.append("quorvane_contributions_refused_total{reason=\"rate_limit\"} ");
    appendNumber(out, count(models::ContributionEvent::kRefusedRateLimit));
    // The leading line break ends the rate_limit sample above; a reason added between the two has
    // to keep that pairing.
    out.append("\nquorvane_contributions_refused_total{reason=\"invalid_idempotency_key\"} ");
    appendNumber(out, count(models::ContributionEvent::kRefusedInvalidKey));
    out.append("\n");
    family(out, "quorvane_contributions_past_limit_total", "counter",
           "Contributions the rate limit would have refused, counted all the same (rateLimitDryRun).");
    sample(out, "quorvane_contributions_past_limit_total", count(models::ContributionEvent::kPastLimitDryRun));
    family(out, "quorvane_rate_limit_clients", "gauge",
           "Clients this instance's rate limit holds a state for (rateLimitScope instance).");
    const web::LocalRateLimiter* limiter = web::ProcessLimiter();
    // Without a limiter in this process the gauge is written as 0, not left out.
    sample(out, "quorvane_rate_limit_clients", static_cast<std::uint64_t>(limiter != nullptr ? limiter->tracked() : 0));
}

// Only with EnableStream on.
void streamFamilies(std::string& out, const web::EventStream& stream) {
    const web::StreamFigures figures = stream.figures();
    family(out, "quorvane_stream_watchers", "gauge", "Clients following GET /v1/stream now.");
    // Held at 0 for the same reason as the pool's open connections.
    sample(out, "quorvane_stream_watchers", static_cast<std::uint64_t>(figures.watchers > 0 ? figures.watchers : 0));
    family(out, "quorvane_stream_events_sent_total", "counter", "Value events written whole to watchers.");
    sample(out, "quorvane_stream_events_sent_total", figures.events_sent);
    family(out, "quorvane_stream_watchers_dropped_total", "counter",
           "Watchers closed because a write to them outlasted the write time-out.");
    sample(out, "quorvane_stream_watchers_dropped_total", figures.dropped);
}

void processFamilies(std::string& out) {
    const logging::Logger::QueueFigures log = logging::Log().Figures();
    family(out, "quorvane_log_queue_depth", "gauge", "Log lines waiting to be written.");
    sample(out, "quorvane_log_queue_depth", static_cast<std::uint64_t>(log.depth));
    family(out, "quorvane_log_lines_written_total", "counter", "Log lines handed to the sinks.");
    sample(out, "quorvane_log_lines_written_total", log.written);
    family(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
    sample(out, "process_start_time_seconds", g_started_at);
    // Read afresh for each scrape; a figure that could not be read is left
    // out rather than written as 0, which a query would take for the truth.
    // The texts are those every Prometheus client library writes, so that
    // shared process dashboards and alerts find what they expect.
    const ProcessFigures figures = ReadProcessFigures();
    // Asks whether the figure is there, not whether it is above 0: a true reading of 0 is still
    // written.
    if (figures.cpu_seconds) {
        family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
        sample(out, "process_cpu_seconds_total", *figures.cpu_seconds);
    }
    if (figures.open_fds) {
        family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        sample(out, "process_open_fds", *figures.open_fds);
    }
    if (figures.max_fds) {
        family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
        sample(out, "process_max_fds", *figures.max_fds);
    }
    if (figures.virtual_bytes) {
        family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        sample(out, "process_virtual_memory_bytes", *figures.virtual_bytes);
    }
    if (figures.resident_bytes) {
        family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        sample(out, "process_resident_memory_bytes", *figures.resident_bytes);
    }
    family(out, "quorvane_build_info", "gauge", "The build serving: always 1.");
    // QUORVANE_VERSION has to be a string literal, as it is joined to its neighbours at compile
    // time, and it gets no escaping. __VERSION__ is the compiler's free text, so it goes through
    // appendLabel.
    out.append("quorvane_build_info{version=\"" QUORVANE_VERSION "\",compiler=\"");
    appendLabel(out, __VERSION__);
    out.append("\"} 1\n");
}

// ---- the server -------------------------------------------------------------

net::awaitable<web::HandlerEnd> handle(web::Context& ctx) {
    const std::string_view method = ctx.request.method;
    const std::string_view path = ctx.request.path;
    // The path is judged before the method: POST to an unknown path gets 404, POST to /metrics
    // gets 405. A path added here needs a branch of its own below, or it falls through to the last
    // one and is answered with the metrics.
    const bool known = path == "/healthz" || path == "/readyz" || path == "/metrics";
    if (!known) {
        answer(ctx, 404, kPlainText, "404 page not found\n");
    } else if (method != "GET" && method != "HEAD") {
        ctx.response.SetHeader("Allow", "GET, HEAD");
        answer(ctx, 405, kPlainText, "Method Not Allowed\n");
    } else if (path == "/healthz") {
        answer(ctx, 200, kPlainText, "ok");
    } else if (path == "/readyz") {
        // This suspends the coroutine, not the thread, so other probes and scrapes are answered
        // during the wait.
        co_await ready(ctx);
    } else {
        // The text is built in full on the one serving thread, so other requests wait while it is
        // put together.
        answer(ctx, 200, kExposition, MetricsText());
    }
    co_return web::HandlerEnd::kAnswer;
}

// The listener is opened on the caller's thread, so a failure is returned before any thread
// exists; g_server then stays null. Only serving moves to g_thread.
base::Status start() {
    const settings::FrameworkSettings& framework = settings::Framework();
    // Set before g_thread is created, which makes the value visible to that thread without a lock.
    g_started_at = static_cast<double>(std::time(nullptr));

    web::ServerOptions options;
    options.handler = &handle;
    options.address = web::FormListenAddress(framework.AdminAddr, framework.AdminPort);
    options.ipv4_only = framework.ListenTCP4;
    options.timeout_seconds = kTimeoutSeconds;
    // No answer here depends on a request body, so small caps are enough.
    options.body_cap = 4096;
    options.multipart_body_cap = 4096;
    options.handle_signals = false;  // the main server's stop ends this one
    // Has to stay 1 as long as g_probe is used without a lock.
    options.threads = 1;
    // Keeps scrapes and probes out of the request figures, which describe the main port.
    options.count_requests = false;
    // A fixed port is known already; one left to the system is known only after Open. Exactly one
    // of the two log calls runs.
    if (!web::LeavesPortToSystem(options.address)) logging::Informational("admin server Running on http://%s", options.address);
    // Copied because the next statement moves options away, address included.
    const std::string address = options.address;
    const base::Result<web::HttpServer*> opened = web::HttpServer::Open(std::move(options));
    if (web::LeavesPortToSystem(address)) {
        // As the main server's line: the port the system chose, not 0.
        logging::Informational("admin server Running on http://%s",
                               opened.ok() ? web::WithChosenPort(address, opened.value()->port()) : address);
    }
    if (!opened.ok()) return opened.error();
    g_server = opened.value();
    // Serve holds its thread until the server is stopped. g_server is set first because the new
    // thread reads it at once.
    g_thread = std::thread([] { (void)g_server->Serve(); });
    return {};
}

// Stop comes before join, or the join would wait for a Serve that nobody has told to end. This
// must not run on g_thread itself, since a thread cannot join itself.
void stop() {
    if (g_server == nullptr) return;
    g_server->Stop();
    if (g_thread.joinable()) g_thread.join();
}

}  // namespace

// Opens nothing yet: the listener appears when the web layer calls start, so this has to be called
// before that layer runs.
void Install() { web::InstallAdmin(web::AdminHooks{&start, &stop}); }

// The sources are read one after another, so figures of different families need not describe the
// same instant. The lines of one family have to stay together, so each function finishes a family
// before it opens the next.
std::string MetricsText() {
    std::string out;
    // Saves regrowth while appending and is no limit: more routes or statuses simply make the
    // string grow.
    out.reserve(8192);
    requestFamilies(out);
    memoryFamilies(out);
    poolFamilies(out);
    if (models::ContributionRulesOn()) contributionFamilies(out);
    // A null stream leaves its families out of the text altogether, rather than showing them as 0.
    if (const web::EventStream* stream = web::ProcessStream()) streamFamilies(out, *stream);
    processFamilies(out);
    return out;
}

}  // namespace admin
