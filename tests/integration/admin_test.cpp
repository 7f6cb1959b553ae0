// The administration server of the service binary: health and readiness with
// Redis up, down and stalled; every metric family present and moving with
// traffic, the process's own figures sane; its own 404; the main port
// unchanged; a taken admin port stopping start-up.
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpGet;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;

// The service with the administration server on a loopback port of its own.
struct AdminService {
    // The members are initialised in the order they are declared, not the order written here: the
    // port is held, its number is read, and only then is the configuration built from it. `extra`
    // goes after the admin settings and needs its own line ends.
    explicit AdminService(const std::string& redis_address, std::string extra = "")
        : admin_port(held.port()),
          service(testsupport::CounterConf(redis_address, "prod", "0",
                                           "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
                                               std::to_string(admin_port) + "\n" + extra)) {}
    // Must stay the first member: `admin_port` is read from it, and because destruction runs in
    // reverse, the service is gone before the port is given up.
    testsupport::HeldPort held;
    int admin_port;
    Service service;
};

// Every sample of a scrape: "name{labels}" to its value.
std::map<std::string, double> samples(std::string_view text) {
    // Cuts the text line by line and skips blank lines and the "#" lines that carry help and type.
    // A name that occurs twice keeps its last value.
    std::map<std::string, double> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a line feed consumes all that is left, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        // Searches from the right because a label value may hold spaces itself, as the compiler
        // version in the build info can. What follows the last space is taken as the value, so a
        // sample with a timestamp would be misread.
        const std::size_t space = line.rfind(' ');
        out[std::string(line.substr(0, space))] = std::stod(std::string(line.substr(space + 1)));
    }
    return out;
}

// Fetches and parses the metrics page. It returns a value, so it cannot use the ASSERT macros,
// which need a void function; without an answer it records a failure and returns an empty map, on
// which a caller's at() then throws.
std::map<std::string, double> scrape(int port) {
    const auto answer = HttpGet(port, "/metrics");
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return samples(answer->body);
}

// Follows one service through Redis up, down and up again. Health stays 200 throughout the outage,
// while readiness turns to 503 and gives the dial error as its body.
TEST(Admin, HealthAndReadinessFollowRedis) {
    RedisServer redis;
    AdminService admin(redis.address());
    const int port = admin.admin_port;
    struct Probe {
        std::string_view path;
        int status;
        std::string body;
    };
    for (const Probe& p : {Probe{"/healthz", 200, "ok"}, Probe{"/readyz", 200, "ok"}}) {
        SCOPED_TRACE(p.path);
        const auto answer = HttpGet(port, p.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, p.status);
        EXPECT_EQ(answer->body, p.body);
        EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
    }
    // Readiness dials a connection of its own, never one of the pool's.
    EXPECT_EQ(scrape(port)["quorvane_redis_pool_dials_total"], 0);

    redis.Stop();
    const std::string refused = "dial tcp " + redis.address() + ": connect: connection refused";
    for (const Probe& p : {Probe{"/healthz", 200, "ok"}, Probe{"/readyz", 503, refused}}) {
        SCOPED_TRACE(p.path);
        const auto answer = HttpGet(port, p.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, p.status);
        EXPECT_EQ(answer->body, p.body);
    }
    // The service was configured once, so readiness can recover only if Redis comes back at the
    // address it had before.
    redis.Start();
    const auto back = HttpGet(port, "/readyz");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
}

TEST(Admin, ARedisThatDoesNotAnswerIsNotReadyWithinASecond) {
    using models_testing::FakePeer;
    // The peer takes the connection but never replies, so the failure has to come from the time
    // limit and not from a refused dial.
    models_testing::PeerThread peer(models_testing::AfterHandshake({"", FakePeer::Then::kSilent}));
    AdminService admin(peer.address());
    const auto started = Clock::now();
    const auto answer = HttpGet(admin.admin_port, "/readyz");
    const auto took = Clock::now() - started;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "no answer to PING within 1s");
    // The lower bound shows that the probe really waited for the limit, with 100ms of slack; the
    // upper one would catch two such waits in a row.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2s);
    peer.Stop();
}

// A burst of probes while Redis stalls costs Redis one connection: those
// arriving while a PING is in flight wait for its outcome.
TEST(Admin, ProbesArrivingTogetherShareOnePing) {
    using models_testing::FakePeer;
    // A silent peer keeps the first PING in flight for its full second, which is the window in
    // which the other probes have to arrive. One that came after it would start a PING of its own.
    models_testing::PeerThread peer(models_testing::AfterHandshake({"", FakePeer::Then::kSilent}));
    AdminService admin(peer.address());
    constexpr int kProbes = 20;
    // Sized up front so that each thread writes its own element without a lock and the vector
    // never reallocates under them.
    std::vector<std::optional<testsupport::HttpResponse>> answers(kProbes);
    std::vector<std::thread> probes;
    for (std::size_t i = 0; i < kProbes; ++i) {
        // `i` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        probes.emplace_back([&, i] { answers[i] = HttpGet(admin.admin_port, "/readyz"); });
    }
    for (std::thread& probe : probes) probe.join();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(answer->body, "no answer to PING within 1s");
    }
    peer.Stop();
    // Twenty answers from a single entry at the peer show the sharing; the answers alone would
    // look the same with a PING each.
    EXPECT_EQ(peer.received().size(), 1u);
}

// With pipelining on, the pool's figures describe the shared connections;
// one I/O thread keeps them to one.
class AdminMetrics : public ::testing::TestWithParam<bool> {};

// Runs once per mode and compares scrapes taken around known traffic. The order of steps matters:
// the first scrape needs an untouched service, and the failures at the end need the idle
// connection that the earlier requests left behind.
TEST_P(AdminMetrics, MoveWithTraffic) {
    RedisServer redis;
    // The parameter chooses the mode: true adds the pipelining lines to the configuration, false
    // leaves the pool as it is by default.
    AdminService admin(redis.address(), GetParam() ? "redisPipelining = true\nioThreads = 1\n" : "");
    const int port = admin.admin_port;
    const int main_port = admin.service.port();
    const std::map<std::string, double> before = scrape(port);
    // Every family is there from the start, at its starting value.
    const char* const families[] = {
        "quorvane_http_request_duration_seconds_count",
        "quorvane_http_request_duration_seconds_sum",
        "quorvane_http_request_duration_seconds_bucket{le=\"+Inf\"}",
        "quorvane_redis_pool_open_connections",
        "quorvane_redis_pool_idle_connections",
        "quorvane_redis_pool_in_use_connections",
        "quorvane_redis_pool_dials_total",
        "quorvane_redis_pool_dial_failures_total",
        "quorvane_redis_pool_exhausted_total",
        "quorvane_redis_pool_broken_total",
        "quorvane_redis_pool_stale_pruned_total",
        "quorvane_redis_errors_total{kind=\"dial\"}",
        "quorvane_redis_errors_total{kind=\"pool_exhausted\"}",
        "quorvane_redis_errors_total{kind=\"timeout\"}",
        "quorvane_redis_errors_total{kind=\"io\"}",
        "quorvane_redis_errors_total{kind=\"server\"}",
        "quorvane_redis_errors_total{kind=\"reply\"}",
        "quorvane_log_queue_depth",
        "quorvane_log_lines_written_total",
        "process_start_time_seconds",
        "process_cpu_seconds_total",
        "process_open_fds",
        "process_max_fds",
        "process_virtual_memory_bytes",
        "process_resident_memory_bytes",
        "quorvane_request_memory_budget_bytes",
        "quorvane_request_memory_in_use_bytes",
        "quorvane_build_info{version=\"1.0.0\",compiler=\"" __VERSION__ "\"}",
    };
    // EXPECT rather than ASSERT, so that one run names every missing family. The at() calls that
    // follow throw on a name that is not there.
    for (const char* name : families) EXPECT_TRUE(before.contains(name)) << name;
    EXPECT_EQ(before.at("quorvane_http_request_duration_seconds_count"), 0);
    // Compares wall clocks in seconds since the epoch; a minute of tolerance covers a slow start.
    EXPECT_NEAR(before.at("process_start_time_seconds"), static_cast<double>(std::time(nullptr)), 60);
    // The process figures are the service's own, read when asked for.
    EXPECT_GE(before.at("process_cpu_seconds_total"), 0);
    EXPECT_GT(before.at("process_resident_memory_bytes"), 0);
    // Resident pages are part of the address space, so the virtual figure cannot be the smaller
    // one.
    EXPECT_GE(before.at("process_virtual_memory_bytes"), before.at("process_resident_memory_bytes"));
    EXPECT_GE(before.at("process_open_fds"), 3);  // standard input, output and error at least
    EXPECT_LE(before.at("process_open_fds"), before.at("process_max_fds"));
    // The default budget, nothing held by a scrape between requests.
    EXPECT_EQ(before.at("quorvane_request_memory_budget_bytes"), 268435456);
    EXPECT_EQ(before.at("quorvane_request_memory_in_use_bytes"), 0);
    // The pool's limit, for reading in-use against; pipelined connections
    // (one per I/O thread) have none, the limit being on commands.
    if (GetParam()) {
        EXPECT_FALSE(before.contains("quorvane_redis_pool_max_connections"));
    } else {
        EXPECT_EQ(before.at("quorvane_redis_pool_max_connections"), 50);
    }

    // Three posts, one read and one unknown path are five complete requests, sent one after
    // another so that a single Redis connection can serve them all.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(HttpPost(main_port, "/v1/contribution"));
    ASSERT_TRUE(HttpGet(main_port, "/v1/second"));
    ASSERT_TRUE(HttpGet(main_port, "/nothing"));
    testsupport::RawConnection bad("127.0.0.1", main_port);
    ASSERT_TRUE(bad.Send("BAD REQUEST\r\n\r\n"));
    // Waiting for the close lets the server finish with the malformed request before the next
    // scrape counts it.
    EXPECT_TRUE(bad.WaitClosed(5s));

    const std::map<std::string, double> after = scrape(port);
    // Expected increases, not totals. The malformed request appears under the route "refused" but
    // not in the duration count, which is 3 + 1 + 1 = 5 and not 6. An unknown path is filed under
    // "none" instead of its own text. One dial and one idle connection show that the connection
    // was reused.
    const std::map<std::string, double> moved = {
        {"quorvane_http_requests_total{method=\"POST\",route=\"/v1/contribution\",code=\"200\"}", 3},
        {"quorvane_http_requests_total{method=\"GET\",route=\"/v1/second\",code=\"200\"}", 1},
        {"quorvane_http_requests_total{method=\"GET\",route=\"none\",code=\"404\"}", 1},
        {"quorvane_http_requests_total{method=\"other\",route=\"refused\",code=\"400\"}", 1},
        {"quorvane_http_request_duration_seconds_count", 5},
        {"quorvane_redis_pool_dials_total", 1},
        {"quorvane_redis_pool_open_connections", 1},
        {"quorvane_redis_pool_idle_connections", 1},
    };
    for (const auto& [name, by] : moved) {
        SCOPED_TRACE(name);
        // The request counters carry labels and may have no sample until the first such request,
        // so a name missing from the first scrape counts from 0.
        const double was = before.contains(name) ? before.at(name) : 0;
        ASSERT_TRUE(after.contains(name));
        EXPECT_EQ(after.at(name) - was, by);
    }
    EXPECT_GT(after.at("quorvane_http_request_duration_seconds_sum"), 0);
    EXPECT_GE(after.at("process_cpu_seconds_total"), before.at("process_cpu_seconds_total"));
    // The admin server's own requests are not counted with the main port's.
    for (const auto& [name, value] : after) EXPECT_EQ(name.find("route=\"/metrics\""), std::string::npos) << name;

    // A Redis that went away shows as dial failures and dial errors.
    redis.Stop();
    // The connection left idle by the earlier traffic is now dead. This request picks it up and
    // fails on it, which counts as an "io" error and a broken connection, not as a failed dial.
    const auto failed = HttpPost(main_port, "/v1/contribution");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    const std::map<std::string, double> down = scrape(port);
    EXPECT_EQ(down.at("quorvane_redis_pool_dial_failures_total"), 0);  // the idle connection was used, and broke
    EXPECT_EQ(down.at("quorvane_redis_pool_broken_total"), 1);
    EXPECT_EQ(down.at("quorvane_redis_errors_total{kind=\"io\"}"), 1);
    // No connection is left after the break, so this request has to dial and is refused. That
    // moves the dial failures from 0 to 1. Only the arrival of an answer is checked here, not its
    // status.
    ASSERT_TRUE(HttpPost(main_port, "/v1/contribution"));
    const std::map<std::string, double> again = scrape(port);
    // Totals can be compared directly because this service was started for this test and its
    // failure counters began at 0.
    EXPECT_EQ(again.at("quorvane_redis_pool_dial_failures_total"), 1);
    EXPECT_EQ(again.at("quorvane_redis_errors_total{kind=\"dial\"}"), 1);
    EXPECT_GT(again.at("quorvane_log_lines_written_total"), 0);
}

TEST(Admin, OnlyItsOwnPathsAnswerAndTheMainPortIsUnchanged) {
    RedisServer redis;
    AdminService admin(redis.address());
    struct Case {
        std::string_view name;
        int port;
        std::string request;
        int status;
        std::string body;
    };
    // The bodies tell the two servers apart: the admin server words its 404, while the main port
    // sends an empty one. A known admin path with the wrong method gives 405, so the path is
    // matched before the method is refused.
    const Case cases[] = {
        {"unknown admin path", admin.admin_port, "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404,
         "404 page not found\n"},
        {"admin path by POST", admin.admin_port, "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         405, "Method Not Allowed\n"},
        {"health on the main port", admin.service.port(), "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         404, ""},
        {"metrics on the main port", admin.service.port(), "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = testsupport::HttpExchange(c.port, c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
    }
}

TEST(Admin, ATakenAdminPortStopsStartUp) {
    RedisServer redis;
    // Stays alive to the end of the test, so the port is still taken when the second service tries
    // to bind it.
    AdminService first(redis.address());
    Service::Options options;
    options.conf = testsupport::CounterConf(redis.address(), "dev", "0",
                                            "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
                                                std::to_string(first.admin_port) + "\n");
    // Start-up is meant to fail, so there is no listening state to wait for.
    options.wait_listening = false;
    Service second(options);
    // The exit comes first, so the output searched below is complete. A service that carried on
    // without its admin server would run into the ten-second limit here.
    EXPECT_EQ(second.process().WaitExit(10s), 1);
    // The two spaces after "listen:" belong to the expected text.
    EXPECT_NE(second.Stdout().find("listen:  listen tcp 127.0.0.1:" + std::to_string(first.admin_port) +
                                   ": bind: Address already in use"),
              std::string::npos)
        << second.Stdout();
}

TEST(Admin, OffByDefault) {
    RedisServer redis;
    const testsupport::HeldPort held;  // what would listen there is the administration server
    const int port = held.port();
    // Sets the port but not EnableAdmin: a port number alone must not start the server.
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", "AdminPort = " + std::to_string(port) + "\n"));
    // No answer at all is expected; even an error status would mean that something is listening.
    EXPECT_FALSE(HttpGet(port, "/healthz"));
}

// Bool() supplies false and true, and the lambda turns them into readable test names, such as
// BothModes/AdminMetrics.MoveWithTraffic/Pool.
INSTANTIATE_TEST_SUITE_P(BothModes, AdminMetrics, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "Pipelined" : "Pool"; });

}  // namespace
