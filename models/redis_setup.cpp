#include "models/redis_setup.hpp"

#include <cassert>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "logging/logger.hpp"
#include "models/cache.hpp"
#include "models/cluster.hpp"
#include "models/dial.hpp"
#include "models/pipeline.hpp"
#include "models/redis_pool.hpp"
#include "models/resp.hpp"
#include "models/sentinel.hpp"
#include "models/tls.hpp"

namespace models {
namespace {

// Everything the set-up makes. Built once during start-up, before serving;
// never deleted, because request threads may still use it while the process
// ends.
struct RedisSetup {
    std::unique_ptr<RedisClient> client;
    RedisCluster* cluster = nullptr;  // the client, when it is one
    RedisPool::DialRoutine dial;      // the configured address's, for readiness
    const DialLimits dial_limits{};   // the client's and the readiness probe's
    std::vector<std::string> start_warnings;
    std::string readiness_key;  // in Cluster: the key whose node readiness pings
};
RedisSetup* g_setup = nullptr;

RedisSetup& setUp() {
    assert(g_setup != nullptr);
    return *g_setup;
}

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

void warnAboutTls(const DialTarget& target, std::vector<std::string>& warnings) {
    if (target.tls && !target.tls->verifies()) {
        warnings.push_back(
            "redisTLSInsecureSkipVerify is on: the Redis server's certificate is not verified, so anyone "
            "between this service and Redis can read and change what they exchange");
    } else if (!target.tls) {
        warnings.push_back("redisTLS: " + target.tls_problem + ": every request to Redis will fail");
    }
}

// The dial routine that asks the Sentinels where the primary is. Each
// Sentinel is reached with the Sentinel credentials and, with redisTLS on,
// over TLS under the same rules as a data node (its own host the name
// verified unless redisTLSServerName names one); each primary the Sentinels
// name is dialled as the configured address would be.
RedisPool::DialRoutine sentinelDialRoutine(const SentinelOptions& options, const DialTarget& data,
                                           const TlsOptions& tls, std::vector<std::string>& warnings) {
    std::vector<DialTarget> sentinels;
    for (const std::string& address : options.sentinels) {
        DialTarget sentinel{address, options.password, "", options.username, {}, {}, true};
        if (tls.enabled) setUpTls(tls, sentinel);
        sentinels.push_back(std::move(sentinel));
    }
    if (tls.enabled) warnAboutTls(sentinels.front(), warnings);
    SentinelResolver::NodeDial node_dial = [data, tls](const std::string& address) {
        DialTarget node = data;
        node.address = address;
        if (tls.enabled) setUpTls(tls, node);
        return dialRoutine(std::move(node));
    };
    auto resolver = std::make_shared<SentinelResolver>(options.master, std::move(sentinels), std::move(node_dial));
    return [resolver](const DialLimits& limits) { return resolver->Dial(limits); };
}

}  // namespace

base::Status InitRedisPool(const settings::Store& store, std::string_view counter_key) {
    assert(g_setup == nullptr);
    auto made = std::make_unique<RedisSetup>();
    // Read in this order, each exactly as the store returns it.
    std::string address = store.Get("redisAddress");
    std::string password = store.Get("redisPassword");
    std::string db = store.Get("redisDb");
    DialTarget target{std::move(address), std::move(password), std::move(db), store.Get("redisUsername"), {}, {}, false};
    const TlsOptions tls = ReadTlsOptions(store);
    base::Result<SentinelOptions> sentinel = ReadSentinelOptions(store);
    if (!sentinel.ok()) return sentinel.error();
    // With Sentinel, TLS is set up per Sentinel here and per primary as the
    // Sentinels name it; the configured address is not dialled.
    const bool via_sentinel = !sentinel.value().sentinels.empty();
    if (tls.enabled && !via_sentinel) {
        setUpTls(tls, target);
        warnAboutTls(target, made->start_warnings);
    }
    const bool cluster = store.GetBool("redisCluster", false);
    if (cluster) {
        if (const base::Result<std::int64_t> number = ParseInt64(target.db); number.ok() && number.value() != 0) {
            return base::Error{"redisCluster is on and redisDb is " + target.db +
                               ": a Redis Cluster has database 0 only; set redisDb = 0"};
        }
    }
    made->dial = dialRoutine(target);
    if (store.GetBool("logRedisFailures", false)) {
        // At warning level: the sinks of LogOutputs take it (deploy/app.conf's
        // standard error, the journal), the console in run mode dev; the log
        // file keeps to levels 0 to 2.
        LogRedisFailures([](std::string_view line) { logging::Warning("%s", line); });
    }
    SetCoalescing(store.GetBool("redisCoalesce", false));
    const bool idle_check = store.GetBool("redisIdleCheck", false);
    const bool pipelining = store.GetBool("redisPipelining", false);
    const auto makeClient = [idle_check, pipelining,
                             limits = made->dial_limits](RedisPool::DialRoutine dial) -> std::unique_ptr<RedisClient> {
        if (pipelining) {
            PipelineLimits pipeline;
            pipeline.dial = limits;
            pipeline.idle_check = idle_check;
            return std::make_unique<RedisPipeline>(std::move(dial), &std::chrono::steady_clock::now, pipeline);
        }
        RedisPoolLimits pool;
        pool.dial = limits;
        pool.idle_check = idle_check;
        return std::make_unique<RedisPool>(std::move(dial), &std::chrono::steady_clock::now, pool);
    };
    if (via_sentinel) made->dial = sentinelDialRoutine(sentinel.value(), target, tls, made->start_warnings);
    if (!cluster) {
        made->client = makeClient(made->dial);
        g_setup = made.release();
        return base::Status{};
    }
    // Every node is dialled as the configured address is, TLS names included.
    // A node's TLS context is made once, with the node, and serves every
    // connection to it, readiness's included.
    RedisCluster::NodeDial node_dial = [target, tls](const std::string& node_address) {
        DialTarget node = target;
        node.address = node_address;
        if (tls.enabled && node.tls_problem.empty()) setUpTls(tls, node);
        return dialRoutine(std::move(node));
    };
    auto client = std::make_unique<RedisCluster>(target.address, std::move(node_dial), makeClient, tls.enabled);
    made->cluster = client.get();
    made->client = std::move(client);
    made->readiness_key = std::string(counter_key);
    g_setup = made.release();
    return base::Status{};
}

const std::vector<std::string>& RedisStartWarnings() {
    static const std::vector<std::string> kNone;
    return g_setup != nullptr ? g_setup->start_warnings : kNone;
}

RedisClient& Client() { return *setUp().client; }

ClientFigures ConnectionFigures() { return Client().figures(); }

boost::asio::awaitable<base::Status> PingRedis() {
    RedisSetup& setup = setUp();
    RedisPool::DialRoutine dial = setup.dial;
    if (setup.cluster != nullptr) {
        // The node the counter needs: the owner of its slot, dialled through
        // that node's own routine (its TLS context made once, with the node).
        const std::string owner = co_await setup.cluster->OwnerAddress(setup.readiness_key);
        dial = setup.cluster->DialRoutineOf(owner);
    }
    base::Result<std::unique_ptr<RedisConnection>> dialled = co_await dial(setup.dial_limits);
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
