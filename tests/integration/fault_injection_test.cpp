// Every socket operation of the HTTP connection loop and of the Redis round
// trip fails in turn: the 1st, then the 2nd, and so on, until a request gets
// through without meeting the armed fault. Each failure must end cleanly (the
// connection closes or a complete answer arrives; the call returns the socket
// layer's text), and the next request must succeed. The faults are armed in
// this process, so the server and the pools run in-process.
#include <csignal>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "base/fault_injection.hpp"
#include "models/cache.hpp"
#include "models/dial.hpp"
#include "models/redis_pool.hpp"
#include "routers/router.hpp"
#include "settings/framework.hpp"
#include "settings/store.hpp"
#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"
#include "web/dispatch.hpp"
#include "web/server.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using base::FaultSite;
using boost::system::error_code;
using models::RedisPool;
using models_testing::RunAwaitable;

// Each walk stops at the first request that meets no fault; this bounds it.
constexpr std::uint64_t kMaxOperation = 50;

// The run's shared redis-server, or one of our own when the run provides none.
class SharedRedis : public ::testing::Environment {
public:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        address_ = testsupport::SharedRedisAddress();
        if (address_.empty()) {
            own_ = std::make_unique<testsupport::RedisServer>();
            address_ = own_->address();
        }
    }
    void TearDown() override;
    static const std::string& address() { return address_; }

private:
    static inline std::string address_;
    std::unique_ptr<testsupport::RedisServer> own_;
};
[[maybe_unused]] ::testing::Environment* const g_shared_redis = ::testing::AddGlobalTestEnvironment(new SharedRedis);

// What to inject: `error` at the walked operation, or, when `pushed_back`,
// would_block there (the write finds no room and waits for it) and `error`
// at the wait that follows. A null `error` with `pushed_back` only makes
// every write wait, which must change nothing.
struct Fault {
    std::string_view name;
    FaultSite site;
    error_code error;
    bool pushed_back = false;
};

// Arms `fault` at operation `n`; returns how many injections that makes.
std::uint64_t arm(const Fault& fault, std::uint64_t n) {
    base::DisarmFaults();
    if (!fault.pushed_back) {
        base::ArmFault(fault.site, n, fault.error);
        return 1;
    }
    base::ArmFault(fault.site, n, net::error::would_block);
    if (!fault.error) return 1;
    base::ArmFault(fault.site, n + 1, fault.error);
    return 2;
}

// Whether the fault's error (not just a pushback) was injected.
bool errorInjected(const Fault& fault) {
    const std::uint64_t injected = base::FaultsInjected(fault.site);
    return fault.error && injected == (fault.pushed_back ? 2u : 1u);
}

// ---------------------------------------------------------------- HTTP ---

// The service's routes and the process-wide pool behind an in-process
// server, for the whole run: the pool's connections live on the server's
// I/O threads, so neither goes away before the process does.
class ServiceServer {
public:
    static ServiceServer& Get() {
        if (g_started == nullptr) g_started = new ServiceServer();
        return *g_started;
    }
    // Stops serving before the process ends; the pool and the server stay.
    static void StopIfStarted() {
        if (g_started == nullptr || !g_started->serving_.joinable()) return;
        g_started->server_->Stop();
        g_started->serving_.join();
    }
    int port() const { return server_ == nullptr ? 0 : server_->port(); }

private:
    static inline ServiceServer* g_started = nullptr;

    ServiceServer() {
        settings::MutableFramework().RunMode = "prod";
        settings::ReplaceCurrentStore(
            settings::Sections{{"default", {{"redisaddress", SharedRedis::address()}, {"redisdb", "0"}}}});
        (void)models::InitRedisPool(settings::CurrentStore());
        routers::Init();
        web::ConfigureDispatch(settings::Framework());
        web::ServerOptions options;
        options.address = "127.0.0.1:0";
        options.handle_signals = false;
        options.threads = 2;
        options.timeout_seconds = 10;
        options.handler = &web::Dispatch;
        auto opened = web::HttpServer::Open(options);
        if (!opened.ok()) {
            ADD_FAILURE() << opened.error().text;
            return;
        }
        server_ = opened.value();
        serving_ = std::thread([server = server_] { (void)server->Serve(); });
    }

    web::HttpServer* server_ = nullptr;
    std::thread serving_;
};

// One exchange on one connection: each step sends its bytes, then waits for
// `await` before the next step (when given). Every exchange ends with a
// request that asks to close, so a healthy server answers and closes.
struct Step {
    std::string_view bytes;
    std::string_view await;
};
struct Exchange {
    std::string_view name;
    std::vector<Step> steps;
    int answers;  // 200 answers a fault-free exchange receives
};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const std::vector<Exchange>& exchanges() {
    static const std::vector<Exchange> kExchanges = {
        {"read in one piece", {{"GET /v1/second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", ""}}, 1},
        // The pause makes the server read the header block in two parts.
        {"header block in two pieces",
         {{"GET /v1/second HTTP/1.1\r\nHo", ""}, {"st: t\r\nConnection: close\r\n\r\n", ""}},
         1},
        {"body after an interim answer",
         {{"POST /v1/contribution HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
           "Connection: close\r\n\r\n",
           kContinue},
          {"{}", ""}},
         1},
        {"kept alive, then closed",
         {{"GET /v1/second HTTP/1.1\r\nHost: t\r\n\r\n", "}"},
          {"POST /v1/contribution HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""}},
         2},
    };
    return kExchanges;
}

// The number of complete success answers in `received` (interim answers
// left out), or -1 when anything else is there, a cut-off answer included.
int completeAnswers(std::string received) {
    for (std::size_t at; (at = received.find(kContinue)) != std::string::npos;) received.erase(at, kContinue.size());
    int answers = 0;
    std::string_view rest = received;
    while (!rest.empty()) {
        if (!rest.starts_with("HTTP/1.1 200 OK\r\n")) return -1;
        const std::size_t head_end = rest.find("\r\n\r\n");
        if (head_end == std::string_view::npos) return -1;
        const std::string_view head = rest.substr(0, head_end);
        constexpr std::string_view kLength = "\r\nContent-Length: ";
        const std::size_t length_at = head.find(kLength);
        if (length_at == std::string_view::npos) return -1;
        const std::size_t length = std::stoul(std::string(head.substr(length_at + kLength.size())));
        if (rest.size() < head_end + 4 + length) return -1;
        if (testsupport::SuccessValue(rest.substr(head_end + 4, length)) < 0) return -1;
        rest.remove_prefix(head_end + 4 + length);
        ++answers;
    }
    return answers;
}

// Waits until the server has closed its end of the connection from
// `client_port`, whose own end is closed: the server's last operation on it
// (the read that drains it, or the wait for a next request) is then over,
// and cannot take a fault armed afterwards.
void awaitServerEnd(int server_port, int client_port) {
    const bool closed = testsupport::WaitFor([&] {
        for (const testsupport::TcpSocket& socket : testsupport::TcpSockets()) {
            // Sockets no process holds any more (inode 0) only linger in the kernel.
            if (socket.local_port == server_port && socket.remote_port == client_port && socket.inode != 0) {
                return false;
            }
        }
        return true;
    }, 10s);
    EXPECT_TRUE(closed) << "the server still holds its end of the connection from port " << client_port;
}

// Runs `exchange` on a new connection; returns the answers it received
// (-1: something other than complete answers) once the server has closed.
int runExchange(int port, const Exchange& exchange) {
    int answers = -1;
    int client_port = 0;
    {
        testsupport::RawConnection connection("127.0.0.1", port);
        EXPECT_TRUE(connection.connected());
        client_port = connection.local_port();
        for (std::size_t i = 0; i < exchange.steps.size(); ++i) {
            const Step& step = exchange.steps[i];
            if (i > 0 && exchange.steps[i - 1].await.empty()) std::this_thread::sleep_for(30ms);
            if (!connection.Send(step.bytes)) break;
            if (!step.await.empty() && !connection.ReadUntil(step.await, 10s)) break;
        }
        EXPECT_TRUE(connection.WaitClosed(10s)) << "the server kept the connection open; received:\n"
                                                << connection.received();
        answers = completeAnswers(connection.received());
    }
    awaitServerEnd(port, client_port);
    return answers;
}

void SharedRedis::TearDown() {
    base::DisarmFaults();
    ServiceServer::StopIfStarted();
    own_.reset();
}

// A fault-free request on a new connection, which the server then closes.
// Operations are counted meanwhile (a fault armed where it is never reached),
// so that the server's last one on this connection is over before the next
// fault is armed and cannot take it.
void expectNextRequestSucceeds(int port) {
    base::DisarmFaults();
    base::ArmFault(FaultSite::kHttpRead, std::numeric_limits<std::uint64_t>::max(), error_code());
    int client_port = 0;
    {
        testsupport::RawConnection connection("127.0.0.1", port);
        client_port = connection.local_port();
        ASSERT_TRUE(connection.Send("GET /v1/second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(connection.WaitClosed(10s));
        EXPECT_EQ(completeAnswers(connection.received()), 1) << connection.received();
    }
    awaitServerEnd(port, client_port);
    base::DisarmFaults();
}

const Fault kHttpFaults[] = {
    {"read reset", FaultSite::kHttpRead, net::error::connection_reset},
    {"read end of stream", FaultSite::kHttpRead, net::error::eof},
    {"write broken", FaultSite::kHttpWrite, net::error::broken_pipe},
    {"write broken after waiting for room", FaultSite::kHttpWrite, net::error::broken_pipe, true},
    {"write waits for room", FaultSite::kHttpWrite, error_code(), true},
};

TEST(HttpFaultInjection, EveryFailedOperationEndsTheConnectionCleanlyAndTheNextRequestSucceeds) {
    const int port = ServiceServer::Get().port();
    ASSERT_NE(port, 0);
    // The counter must exist for reads of it to succeed.
    ASSERT_EQ(testsupport::HttpPost(port, "/v1/contribution")->status, 200);
    expectNextRequestSucceeds(port);
    for (const Exchange& exchange : exchanges()) {
        for (const Fault& fault : kHttpFaults) {
            SCOPED_TRACE(std::string(exchange.name) + ", " + std::string(fault.name));
            std::uint64_t n = 1;
            std::uint64_t errors = 0;
            for (; n <= kMaxOperation; ++n) {
                SCOPED_TRACE("operation " + std::to_string(n));
                const std::uint64_t armed = arm(fault, n);
                const int answers = runExchange(port, exchange);
                const std::uint64_t injected = base::FaultsInjected(fault.site);
                const bool failed = errorInjected(fault);
                base::DisarmFaults();
                EXPECT_TRUE(injected == 0 || injected == armed) << injected << " of " << armed;
                if (failed) {
                    ++errors;
                    EXPECT_GE(answers, 0);
                    EXPECT_LE(answers, exchange.answers);
                } else {
                    EXPECT_EQ(answers, exchange.answers);
                }
                expectNextRequestSucceeds(port);
                if (injected == 0) break;
            }
            EXPECT_LE(n, kMaxOperation) << "the walk did not end";
            if (fault.error) {
                EXPECT_GE(errors, 1u) << "the fault was never met";
            }
        }
    }
}

// --------------------------------------------------------------- Redis ---

// How a round trip reaches Redis: on a new connection (with or without
// AUTH before the SELECT) or on one already in the pool.
struct Route {
    std::string_view name;
    bool auth;
    bool pooled;
};
constexpr Route kRoutes[] = {
    {"new connection", false, false},
    {"new connection with AUTH", true, false},
    {"pooled connection", false, true},
};

const Fault kRedisFaults[] = {
    {"connect refused", FaultSite::kRedisDial, net::error::connection_refused},
    {"write broken", FaultSite::kRedisWrite, net::error::broken_pipe},
    {"write broken after waiting for room", FaultSite::kRedisWrite, net::error::broken_pipe, true},
    {"write waits for room", FaultSite::kRedisWrite, error_code(), true},
    {"read reset", FaultSite::kRedisRead, net::error::connection_reset},
    {"read end of stream", FaultSite::kRedisRead, net::error::eof},
};

// The text the real failure gives, with the local address (an ephemeral
// port) written as LOCAL.
std::string expectedText(const Fault& fault, const std::string& remote) {
    switch (fault.site) {
        case FaultSite::kRedisDial: return "dial tcp " + remote + ": connect: connection refused";
        case FaultSite::kRedisWrite: return "write tcp LOCAL->" + remote + ": write: broken pipe";
        case FaultSite::kRedisRead:
            if (fault.error == net::error::eof) return "EOF";
            return "read tcp LOCAL->" + remote + ": read: connection reset by peer";
        default: return "";
    }
}

std::string withoutLocalAddress(const std::string& text) {
    static const std::regex kLocal(R"(tcp 127\.0\.0\.1:[0-9]+->)");
    return std::regex_replace(text, kLocal, "tcp LOCAL->");
}

// Each way of reaching Redis meets every fault.
class RedisFaultInjection : public ::testing::TestWithParam<models_testing::Mode> {
protected:
    static constexpr std::string_view kPassword = "s3cret";

    void SetUp() override {
        // Both modes may run at once against the same server.
        key_ = "quorvane:inject:counter:" + models_testing::ModeName({GetParam(), 0});
        for (const Route& route : kRoutes) ASSERT_TRUE(run(readerFor(route), "DEL").ok());
    }
    void TearDown() override {
        base::DisarmFaults();
        if (shared_reader_) (void)run(*shared_reader_, "DEL");
    }

    std::string addressFor(const Route& route) const {
        return route.auth ? protected_.address() : SharedRedis::address();
    }
    std::unique_ptr<models_testing::Counter> makeCounter(const Route& route) const {
        return std::make_unique<models_testing::Counter>(GetParam(), addressFor(route),
                                                         route.auth ? std::string(kPassword) : "", "0");
    }
    std::unique_ptr<RedisPool> makePool(const Route& route) const {
        return std::make_unique<RedisPool>(
            models_testing::DialRoutineFor(addressFor(route), route.auth ? std::string(kPassword) : ""));
    }
    // Reads and resets the counter without faults armed.
    RedisPool& readerFor(const Route& route) {
        std::unique_ptr<RedisPool>& reader = route.auth ? protected_reader_ : shared_reader_;
        if (!reader) reader = makePool(route);
        return *reader;
    }
    std::int64_t counter(const Route& route) {
        const base::Result<std::int64_t> value = run(readerFor(route), "GET");
        if (!value.ok()) return value.error().text == models::kNilReplyText ? 0 : -1;
        return value.value();
    }
    base::Result<std::int64_t> run(RedisPool& pool, std::string_view command) {
        return RunAwaitable(ctx_, models::RunCounterCommand(pool, command, key_));
    }
    base::Result<std::int64_t> run(models_testing::Counter& counter, std::string_view command) {
        return RunAwaitable(ctx_, counter.Run(command, key_));
    }

    net::io_context ctx_;
    std::string key_;
    testsupport::RedisServer protected_{{"--requirepass", std::string(kPassword)}};
    std::unique_ptr<RedisPool> shared_reader_;
    std::unique_ptr<RedisPool> protected_reader_;
};

TEST_P(RedisFaultInjection, EveryFailedOperationGivesTheSocketTextDropsTheConnectionAndCountsAtMostOnce) {
    for (const Route& route : kRoutes) {
        // Round trips before the contribution's own: AUTH, SELECT.
        const std::uint64_t preparing = route.pooled ? 0 : (route.auth ? 2 : 1);
        for (const Fault& fault : kRedisFaults) {
            SCOPED_TRACE(std::string(route.name) + ", " + std::string(fault.name));
            std::int64_t expected_count = counter(route);
            std::uint64_t errors = 0;
            std::uint64_t n = 1;
            for (; n <= kMaxOperation; ++n) {
                SCOPED_TRACE("operation " + std::to_string(n));
                std::unique_ptr<models_testing::Counter> store = makeCounter(route);
                if (route.pooled) {
                    (void)run(*store, "GET");
                    ASSERT_EQ(store->idle(), 1u);
                }
                const std::uint64_t armed = arm(fault, n);
                const base::Result<std::int64_t> result = run(*store, "INCR");
                const std::uint64_t injected = base::FaultsInjected(fault.site);
                const bool failed = errorInjected(fault);
                // Whether the contribution's bytes reached Redis before the failure.
                const bool sent = base::FaultOperations(FaultSite::kRedisWrite) > preparing;
                base::DisarmFaults();
                EXPECT_TRUE(injected == 0 || injected == armed) << injected << " of " << armed;

                if (failed) {
                    ++errors;
                    ASSERT_FALSE(result.ok()) << "value " << result.value();
                    EXPECT_EQ(withoutLocalAddress(result.error().text), expectedText(fault, addressFor(route)));
                    // The broken connection is neither kept nor counted.
                    EXPECT_EQ(store->open(), 0);
                    EXPECT_EQ(store->idle(), 0u);
                    // Only a failed read of the contribution's own reply
                    // leaves it applied, with its answer lost.
                    if (fault.site == FaultSite::kRedisRead && sent) ++expected_count;
                } else {
                    ASSERT_TRUE(result.ok()) << result.error().text;
                    EXPECT_EQ(result.value(), ++expected_count);
                    EXPECT_EQ(store->open(), 1);
                    EXPECT_EQ(store->idle(), 1u);
                }
                EXPECT_EQ(counter(route), expected_count);

                const base::Result<std::int64_t> next = run(*store, "INCR");
                ASSERT_TRUE(next.ok()) << next.error().text;
                EXPECT_EQ(next.value(), ++expected_count);
                EXPECT_EQ(store->open(), 1);
                EXPECT_EQ(store->idle(), 1u);
                if (injected == 0) break;
            }
            EXPECT_LE(n, kMaxOperation) << "the walk did not end";
            const bool reachable = !(fault.site == FaultSite::kRedisDial && route.pooled);
            if (fault.error && reachable) {
                EXPECT_GE(errors, 1u) << "the fault was never met";
            }
            EXPECT_EQ(counter(route), expected_count);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, RedisFaultInjection,
                         ::testing::Values(models_testing::Mode::kPool, models_testing::Mode::kPipelined),
                         models_testing::ModeName);

}  // namespace
