#include "models/cache.hpp"

#include <atomic>
#include <cassert>
#include <memory>
#include <string>
#include <utility>

#include "models/dial.hpp"
#include "models/pipeline.hpp"
#include "models/redis_pool.hpp"
#include "models/resp.hpp"
#include "models/socket_error.hpp"

namespace models {
namespace {

// Set once during start-up, before serving; never deleted, because request
// threads may still use it while the process ends.
RedisPool* g_pool = nullptr;
RedisPipeline* g_pipeline = nullptr;  // only with redisPipelining on

enum ErrorKind : std::size_t { kPoolExhausted, kDialFailed, kTimeout, kIo, kServer, kReply, kKinds };
constexpr std::array<std::string_view, kKinds> kKindNames = {"pool_exhausted", "dial", "timeout", "io", "server",
                                                            "reply"};
std::array<std::atomic<std::uint64_t>, kKinds> g_errors{};

void countError(ErrorKind kind) { g_errors[kind].fetch_add(1, std::memory_order_relaxed); }

// A failure that broke the connection: our own deadline, or anything else.
void countBrokenConnection(const base::Error& error) {
    countError(error.text.ends_with(kTimeoutCause) ? kTimeout : kIo);
}

}  // namespace

std::array<RedisErrorCount, 6> RedisErrorCounts() {
    static_assert(kKinds == 6);
    std::array<RedisErrorCount, 6> counts;
    for (std::size_t i = 0; i < kKinds; ++i) counts[i] = {kKindNames[i], g_errors[i].load(std::memory_order_relaxed)};
    return counts;
}

void InitRedisPool(const settings::Store& store) {
    assert(g_pool == nullptr);
    // Read in this order, each exactly as the store returns it.
    std::string address = store.Get("redisAddress");
    std::string password = store.Get("redisPassword");
    std::string db = store.Get("redisDb");
    DialTarget target{std::move(address), std::move(password), std::move(db)};
    RedisPool::DialRoutine dial = [target = std::move(target)]() {
        // Whether to authenticate is looked up at every dial; the password
        // sent is the one captured above (the store no longer changes).
        return Dial(target, !settings::CurrentStore().Get("redisPassword").empty());
    };
    if (store.GetBool("redisPipelining", false)) g_pipeline = new RedisPipeline(dial);
    g_pool = new RedisPool(std::move(dial));
}

RedisPool& Pool() {
    assert(g_pool != nullptr);
    return *g_pool;
}

RedisPool::Figures ConnectionFigures() { return g_pipeline != nullptr ? g_pipeline->figures() : Pool().figures(); }

boost::asio::awaitable<base::Result<std::int64_t>> GetRedis(std::string_view key) {
    if (g_pipeline != nullptr) return RunCounterCommand(*g_pipeline, "GET", key);
    return RunCounterCommand(Pool(), "GET", key);
}

boost::asio::awaitable<base::Result<std::int64_t>> IncrRedis(std::string_view key) {
    if (g_pipeline != nullptr) return RunCounterCommand(*g_pipeline, "INCR", key);
    return RunCounterCommand(Pool(), "INCR", key);
}

boost::asio::awaitable<base::Result<std::int64_t>> RunCounterCommand(RedisPool& pool, std::string_view command,
                                                                     std::string_view key) {
    RedisHandle handle = co_await pool.Borrow();
    if (!handle.ok()) {
        countError(handle.error().text == kPoolExhaustedText ? kPoolExhausted : kDialFailed);
        co_return handle.error();
    }
    const std::string_view args[] = {key};
    const base::Result<const Reply*> reply = co_await handle.Execute(command, args);
    // The handle goes back when this frame ends, after the conversion.
    base::Result<std::int64_t> value = ConvertCounterReply(reply);
    if (!reply.ok()) {
        if (!handle.connection()->broken()) {
            countError(kServer);
        } else {
            countBrokenConnection(reply.error());
        }
    } else if (!value.ok()) {
        countError(kReply);
    }
    co_return value;
}

boost::asio::awaitable<base::Result<std::int64_t>> RunCounterCommand(RedisPipeline& pipeline, std::string_view command,
                                                                     std::string_view key) {
    const std::string_view args[] = {key};
    const PipelinedReply outcome = co_await pipeline.Execute(command, args);
    if (!outcome.reply.ok()) {
        switch (outcome.failure) {
            case CommandFailure::kExhausted: countError(kPoolExhausted); break;
            case CommandFailure::kDial: countError(kDialFailed); break;
            case CommandFailure::kServer: countError(kServer); break;
            default: countBrokenConnection(outcome.reply.error()); break;
        }
        co_return outcome.reply.error();
    }
    base::Result<std::int64_t> value = ConvertCounterReply(&outcome.reply.value());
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
    return base::Error{"unexpected reply type: " + std::string(ReplyKindName(value.kind))};
}

}  // namespace models
