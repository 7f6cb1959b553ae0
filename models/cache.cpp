#include "models/cache.hpp"

#include <atomic>
#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/cluster.hpp"
#include "models/dial.hpp"
#include "models/pipeline.hpp"
#include "models/redis_pool.hpp"
#include "models/resp.hpp"
#include "models/socket_error.hpp"
#include "models/tls.hpp"

namespace models {
namespace {

// Set once during start-up, before serving; never deleted, because request
// threads may still use them while the process ends.
RedisClient* g_client = nullptr;
RedisPool::DialRoutine* g_dial = nullptr;
const DialLimits g_dial_limits{};  // the client's and the readiness probe's
std::vector<std::string> g_start_warnings;

enum ErrorKind : std::size_t { kPoolExhausted, kDialFailed, kTimeout, kIo, kServer, kReply, kKinds };
constexpr std::array<std::string_view, kKinds> kKindNames = {"pool_exhausted", "dial", "timeout", "io", "server",
                                                            "reply"};
std::array<std::atomic<std::uint64_t>, kKinds> g_errors{};

void countError(ErrorKind kind) { g_errors[kind].fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void CountCommandFailure(const CommandOutcome& outcome) {
    switch (outcome.failure) {
        case CommandFailure::kExhausted: countError(kPoolExhausted); break;
        case CommandFailure::kDial: countError(kDialFailed); break;
        case CommandFailure::kServer: countError(kServer); break;
        // A failure that broke the connection: our own deadline, or anything else.
        default: countError(outcome.error.text.ends_with(kTimeoutCause) ? kTimeout : kIo); break;
    }
}

void CountReplyFailure() { countError(kReply); }

std::array<RedisErrorCount, 6> RedisErrorCounts() {
    static_assert(kKinds == 6);
    std::array<RedisErrorCount, 6> counts;
    for (std::size_t i = 0; i < kKinds; ++i) counts[i] = {kKindNames[i], g_errors[i].load(std::memory_order_relaxed)};
    return counts;
}

namespace {

// The dial routine for `target`: whether to authenticate is looked up at
// every dial; the password sent is the one captured (the store no longer
// changes).
RedisPool::DialRoutine dialRoutine(DialTarget target) {
    return [target = std::move(target)](const DialLimits& limits) {
        return Dial(target, !settings::CurrentStore().Get("redisPassword").empty(), limits);
    };
}

// TLS for a connection to `address`, or the reason it cannot be had.
void setUpTls(const TlsOptions& tls, DialTarget& target) {
    base::Result<std::shared_ptr<const TlsContext>> context = TlsContext::Make(tls, target.address);
    if (context.ok()) {
        target.tls = std::move(context.value());
    } else {
        target.tls_problem = context.error().text;
    }
}

RedisCluster* g_cluster = nullptr;
RedisCluster::NodeDial* g_node_dial = nullptr;
std::string g_readiness_key;

}  // namespace

base::Status InitRedisPool(const settings::Store& store, std::string_view counter_key) {
    assert(g_client == nullptr);
    // Read in this order, each exactly as the store returns it.
    std::string address = store.Get("redisAddress");
    std::string password = store.Get("redisPassword");
    std::string db = store.Get("redisDb");
    DialTarget target{std::move(address), std::move(password), std::move(db), store.Get("redisUsername"), {}, {}};
    const TlsOptions tls = ReadTlsOptions(store);
    if (tls.enabled) {
        setUpTls(tls, target);
        if (target.tls && !target.tls->verifies()) {
            g_start_warnings.push_back(
                "redisTLSInsecureSkipVerify is on: the Redis server's certificate is not verified, so anyone "
                "between this service and Redis can read and change what they exchange");
        } else if (!target.tls) {
            g_start_warnings.push_back("redisTLS: " + target.tls_problem + ": every request to Redis will fail");
        }
    }
    const bool cluster = store.GetBool("redisCluster", false);
    if (cluster) {
        if (const base::Result<std::int64_t> number = ParseInt64(target.db); number.ok() && number.value() != 0) {
            return base::Error{"redisCluster is on and redisDb is " + target.db +
                               ": a Redis Cluster has database 0 only; set redisDb = 0"};
        }
    }
    g_dial = new RedisPool::DialRoutine(dialRoutine(target));
    const bool idle_check = store.GetBool("redisIdleCheck", false);
    const bool pipelining = store.GetBool("redisPipelining", false);
    const auto makeClient = [idle_check, pipelining](RedisPool::DialRoutine dial) -> std::unique_ptr<RedisClient> {
        if (pipelining) {
            PipelineLimits limits;
            limits.dial = g_dial_limits;
            limits.idle_check = idle_check;
            return std::make_unique<RedisPipeline>(std::move(dial), &std::chrono::steady_clock::now, limits);
        }
        RedisPoolLimits limits;
        limits.dial = g_dial_limits;
        limits.idle_check = idle_check;
        return std::make_unique<RedisPool>(std::move(dial), &std::chrono::steady_clock::now, limits);
    };
    if (!cluster) {
        g_client = makeClient(*g_dial).release();
        return base::Status{};
    }
    // Every node is dialled as the configured address is, TLS names included.
    g_node_dial = new RedisCluster::NodeDial([target, tls](const std::string& node_address) {
        DialTarget node = target;
        node.address = node_address;
        if (tls.enabled && node.tls_problem.empty()) setUpTls(tls, node);
        return dialRoutine(std::move(node));
    });
    g_cluster = new RedisCluster(target.address, *g_node_dial, makeClient, tls.enabled);
    g_client = g_cluster;
    g_readiness_key = std::string(counter_key);
    return base::Status{};
}

const std::vector<std::string>& RedisStartWarnings() { return g_start_warnings; }

RedisClient& Client() {
    assert(g_client != nullptr);
    return *g_client;
}

ClientFigures ConnectionFigures() { return Client().figures(); }

boost::asio::awaitable<base::Result<std::int64_t>> GetRedis(std::string_view key) {
    return RunCounterCommand(Client(), "GET", key);
}

boost::asio::awaitable<base::Result<std::int64_t>> IncrRedis(std::string_view key) {
    return RunCounterCommand(Client(), "INCR", key);
}

boost::asio::awaitable<base::Result<std::int64_t>> RunCounterCommand(RedisClient& client, std::string_view command,
                                                                     std::string_view key) {
    const std::string_view args[] = {key};
    Reply reply;
    const CommandOutcome outcome = co_await client.Execute(command, args, reply);
    if (!outcome.ok()) {
        CountCommandFailure(outcome);
        co_return outcome.error;
    }
    base::Result<std::int64_t> value = ConvertCounterReply(&reply);
    if (!value.ok()) countError(kReply);
    co_return value;
}

base::Result<std::int64_t> ConvertCounterReply(const base::Result<const Reply*>& reply) {
    if (!reply.ok()) return reply.error();
    const Reply& value = *reply.value();
    switch (value.kind) {
        case ReplyKind::kInteger: return value.integer;
        case ReplyKind::kBulk: return ParseInt64(value.text);
        case ReplyKind::kNil: return base::Error{std::string(kNilReplyText)};
        default: break;
    }
    return UnexpectedReplyType(value.kind);
}

boost::asio::awaitable<base::Status> PingRedis() {
    assert(g_dial != nullptr);
    RedisPool::DialRoutine dial = *g_dial;
    if (g_cluster != nullptr) {
        // The node the counter needs: the owner of its slot.
        dial = (*g_node_dial)(co_await g_cluster->OwnerAddress(g_readiness_key));
    }
    base::Result<std::unique_ptr<RedisConnection>> dialled = co_await dial(g_dial_limits);
    if (!dialled.ok()) co_return dialled.error();
    const base::Result<const Reply*> reply = co_await dialled.value()->Execute("PING", {});
    dialled.value()->Close();
    if (!reply.ok()) co_return reply.error();
    if (reply.value()->kind != ReplyKind::kStatus || reply.value()->text != "PONG") {
        co_return base::Error{"unexpected reply to PING: " + std::string(ReplyKindName(reply.value()->kind))};
    }
    co_return base::Status{};
}

}  // namespace models
