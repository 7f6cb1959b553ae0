#include "web/app.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/text.hpp"
#include "logging/logger.hpp"
#include "settings/config.hpp"
#include "settings/framework.hpp"
#include "settings/store.hpp"
#include "web/compress.hpp"
#include "web/dispatch.hpp"
#include "web/error_pages.hpp"
#include "web/event_stream.hpp"
#include "web/handover.hpp"
#include "web/http/listen_address.hpp"
#include "web/http/memory_budget.hpp"
#include "web/http/passed_sockets.hpp"
#include "web/http/tls_server.hpp"
#include "web/request_id.hpp"
#include "web/static/static_files.hpp"
#include "web/server.hpp"

namespace web {

namespace {

// The application's one HTTP server: made by the run operation, never freed.
HttpServer* g_server = nullptr;

AdminHooks g_admin;

// More I/O threads than this would only add contention.
constexpr std::int64_t kMaxIoThreads = 256;
// How long a successor started on SIGHUP (Graceful) may take to serve: a
// start reads the configuration and opens its listeners, well under a
// second, and one that hangs must not leave a stray process behind.
constexpr auto kHandoverLimit = std::chrono::seconds(30);
// What live-count watchers are told at a stop: back after a second, by when a
// restart or a hand-over serves again (browsers would wait about three).
constexpr auto kWatchersComeBackAfter = std::chrono::milliseconds(1000);

// Each configuration load rebuilds the logger's sinks from its LogOutputs.
void applyLogOutputs(const settings::FrameworkSettings& framework) {
    std::vector<std::pair<std::string, std::string>> outputs;
    outputs.reserve(framework.LogOutputs.size());
    for (const settings::LogOutput& output : framework.LogOutputs) {
        outputs.emplace_back(output.name, output.settings);
    }
    logging::ApplyOutputs(outputs, framework.FileLineNum);
}

// The critical failure line names the step that failed, then the socket
// layer's text. What is still queued for the log is written before the
// process ends, so the line is not lost.
int failServing(std::string_view text) {
    logging::Critical("listen: ", text);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    (void)logging::FlushFor(std::chrono::seconds(5));
    return 1;
}

// SIGHUP without Graceful, with HTTPS on: the certificate and key are read
// again for new connections; connections already open keep theirs. A pair
// that cannot be used leaves the one in use, and says why.
boost::asio::awaitable<bool> reloadCertificate(TlsCredentials* tls) {
    const base::Status reloaded = tls->Reload();
    if (reloaded.ok()) {
        logging::Informational("https server certificate reloaded");
    } else {
        const std::string line = "https certificate not reloaded, the one in use stays: " + reloaded.error().text;
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        logging::Error("%s", line);
    }
    co_return false;
}

}  // namespace

void Init() {
    // A peer or a reader of standard output that goes away must cost one
    // failed write, never the process: sockets and log sinks see EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    settings::MutableFramework() = settings::FrameworkSettings{};
    settings::SetAfterLoadHook(&applyLogOutputs);
    (void)logging::Log();  // the logger with its console sink exists before any configuration is read
    const base::Status loaded = settings::LoadDefaultSearch();
    // As fputs did before: the text stops at a NUL byte, should one be in it.
    if (!loaded.ok()) base::ExitWithText(loaded.error().text.c_str());
    CreateErrorHandlerTable();
}

void InstallAdmin(AdminHooks hooks) { g_admin = std::move(hooks); }

int Run() {
    const settings::FrameworkSettings& framework = settings::Framework();

    // Start hooks, in order. Sessions and templates are not part of this
    // framework: their switches are passed over.
    RegisterMediaTypes();
    RegisterDefaultErrorHandlers();
    // Before any listener opens: each takes the passed socket bound to its
    // address rather than binding its own.
    if (const base::Status adopted = AdoptPassedSockets(); !adopted.ok()) return failServing(adopted.error().text);
    AdoptHandover();
    if (framework.EnableAdmin && g_admin.start) {
        const base::Status started = g_admin.start();
        if (!started.ok()) return failServing(started.error().text);
    }
    // Whatever ends the run ends the administration server too.
    struct StopAdmin {
        ~StopAdmin() {
            if (g_admin.stop) g_admin.stop();
        }
    } const stop_admin;
    if (framework.EnableGzip) LoadCompressionSettings();
    // The contribution rules read the same list at start-up and stop the
    // service on one that cannot be read, so a failure here cannot happen
    // in the service; it would trust nobody.
    if (base::Result<TrustedProxies> proxies = TrustedProxies::Parse(settings::CurrentStore().Get("trustedProxies"));
        proxies.ok()) {
        SetRequestIdProxies(std::move(proxies.value()));
    }
    ConfigureDispatch(framework);

    if (!framework.EnableHTTP && !framework.EnableHTTPS) {
        // With neither there is nothing this server could serve; saying so
        // beats a process that looks healthy and answers nothing.
        std::fputs("EnableHTTP is false and HTTPS is not supported: nothing to serve\n", stderr);
        std::fflush(stderr);
        return 1;
    }

    ServerOptions options;
    options.plain = framework.EnableHTTP;
    if (framework.EnableHTTPS) {
        // Files that cannot be used stop the start: a listener that would
        // fail every handshake is worse than none.
        base::Result<std::shared_ptr<TlsCredentials>> loaded = TlsCredentials::Load(HttpsOptions(framework));
        if (!loaded.ok()) return failServing(loaded.error().text);
        options.tls = std::move(loaded.value());
        options.tls_address = FormListenAddress(framework.HTTPSAddr, framework.HTTPSPort);
    }
    options.handler = &Dispatch;
    // One I/O thread per core suits a machine of its own; where Redis or other
    // busy processes share the cores, fewer threads spare their time.
    const std::int64_t io_threads = settings::CurrentStore().GetInt("ioThreads", 0);
    if (io_threads > 0) options.threads = static_cast<unsigned>(std::min<std::int64_t>(io_threads, kMaxIoThreads));
    options.address = FormListenAddress(framework.HTTPAddr, framework.HTTPPort);
    options.ipv4_only = framework.ListenTCP4;
    // A successor started on SIGHUP (Graceful) reads the certificate files
    // itself; without one, SIGHUP renews the certificate in place.
    if (framework.Graceful) {
        options.on_hangup = [] { return HandOver(kHandoverLimit); };
    } else if (options.tls != nullptr) {
        options.on_hangup = [tls = options.tls.get()] { return reloadCertificate(tls); };
    }
    options.on_stop = [] {
        if (EventStream* stream = ProcessStream()) stream->SendOff(kWatchersComeBackAfter);
    };
    options.timeout_seconds = framework.ServerTimeOut > 0 ? framework.ServerTimeOut : 0;
    // Request bytes held in memory at once, over all requests.
    const std::int64_t budget = settings::CurrentStore().GetInt("requestMemoryBudget", 0);
    if (budget > 0) SetRequestMemoryBudget(static_cast<std::size_t>(budget));
    // Request buffers past 16 KiB get pages of their own, which freeing
    // gives back to the system at once; otherwise the allocator raises this
    // threshold after the first large free, and a burst of large bodies (or
    // thousands of clients each growing a buffer step by step, leaving the
    // smaller steps behind as holes) would leave the process as large as
    // the burst made it. Ordinary requests allocate nothing this large.
    (void)::mallopt(M_MMAP_THRESHOLD, 16 * 1024);
    constexpr std::int64_t kFormCap = 10 * 1024 * 1024;
    std::int64_t cap = kFormCap;
    if (framework.CopyRequestBody && framework.MaxMemory > cap) cap = framework.MaxMemory;
    options.body_cap = static_cast<std::size_t>(cap);
    // A multipart body holds up to 10 MiB of text fields plus file parts within
    // the MaxMemory budget (the parser spills what exceeds it to temporary files).
    const std::int64_t max_memory = framework.MaxMemory > 0 ? framework.MaxMemory : 0;
    options.multipart_body_cap = static_cast<std::size_t>(kFormCap + std::min<std::int64_t>(max_memory, std::int64_t{1} << 40));

    // The start line comes before the socket is opened, so it is there also
    // when opening fails.
    const bool plain = options.plain;
    const bool https = options.tls != nullptr;
    const std::string address = options.address;
    const std::string tls_address = options.tls_address;
    if (plain && !LeavesPortToSystem(address)) logging::Informational("http server Running on http://%s", address);
    if (https && !LeavesPortToSystem(tls_address)) {
        logging::Informational("https server Running on https://%s", tls_address);
    }
    const base::Result<HttpServer*> opened = HttpServer::Open(std::move(options));
    if (plain && LeavesPortToSystem(address)) {
        // Port 0 names no port a client could use: the line waits for the
        // one the system chose (and still comes before a failure line).
        logging::Informational("http server Running on http://%s",
                               opened.ok() ? WithChosenPort(address, opened.value()->port()) : address);
    }
    if (https && LeavesPortToSystem(tls_address)) {
        logging::Informational("https server Running on https://%s",
                               opened.ok() ? WithChosenPort(tls_address, opened.value()->tls_port()) : tls_address);
    }
    if (!opened.ok()) return failServing(opened.error().text);
    g_server = opened.value();
    // A passed socket nobody serves would queue its clients for ever.
    if (const base::Status taken = CheckPassedSocketsTaken(); !taken.ok()) return failServing(taken.error().text);
    AnnounceServing();
    const base::Status served = g_server->Serve();
    if (!served.ok()) return failServing(served.error().text);
    (void)logging::FlushFor(std::chrono::seconds(5));
    return 0;
}

}  // namespace web
