#include "models/cache.hpp"

#include <atomic>
#include <cassert>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "models/coalesce.hpp"
#include "models/failure_log.hpp"
#include "models/resp.hpp"
#include "models/socket_error.hpp"

namespace models {
namespace {

enum ErrorKind : std::size_t { kPoolExhausted, kDialFailed, kTimeout, kIo, kServer, kReply, kKinds };
constexpr std::array<std::string_view, kKinds> kKindNames = {"pool_exhausted", "dial", "timeout", "io", "server",
                                                            "reply"};
std::array<std::atomic<std::uint64_t>, kKinds> g_errors{};

// Set once at start-up when failures are to be logged, before serving; never
// deleted (request threads may report while the process ends).
FailureLog* g_failure_log = nullptr;

// Every failed command the figures count passes here, so the log and the
// figures agree on kinds and numbers.
void countError(std::size_t kind, const base::Error& error, std::string_view request_id = {}) {
    g_errors[kind].fetch_add(1, std::memory_order_relaxed);
    if (g_failure_log != nullptr) g_failure_log->Failed(kind, error.text, request_id);
}

void noteSuccess() {
    if (g_failure_log != nullptr) g_failure_log->Succeeded();
}

ErrorKind kindOf(const CommandOutcome& outcome) {
    switch (outcome.failure) {
        case CommandFailure::kExhausted: return kPoolExhausted;
        case CommandFailure::kDial: return kDialFailed;
        case CommandFailure::kServer: return kServer;
        // A failure that broke the connection: our own deadline, or anything else.
        default: return outcome.error.text.ends_with(kTimeoutCause) ? kTimeout : kIo;
    }
}

// Set at start-up, before serving.
bool g_coalescing = false;

// The counter command of a batch, uncounted: every member counts its own
// failure, as it would have alone.
boost::asio::awaitable<CounterReply> batchCommand(RedisClient& client, std::string_view command,
                                                  std::string_view key, std::int64_t by) {
    // INCR for a batch of one: at low load the commands stay what they were.
    std::string amount;
    std::string_view args[2] = {key, {}};
    std::size_t count = 1;
    if (by > 1) {
        amount = std::to_string(by);
        args[1] = amount;
        count = 2;
    }
    Reply reply;
    const CommandOutcome outcome = co_await client.Execute(command, std::span(args, count), reply);
    // Filled in member by member: g++ 12 mishandles temporaries in a braced
    // initialiser inside a coroutine.
    CounterReply result;
    if (!outcome.ok()) {
        result.value = outcome.error;
        result.failure_kind = kindOf(outcome);
    } else {
        result.value = ConvertCounterReply(&reply);
        result.failure_kind = kReply;
    }
    co_return result;
}

// One batcher per counter key per I/O thread, made on the thread's first use
// and kept until it ends. Per thread rather than per process: a batch's
// members and its opener then run on one thread, so handing the outcome and
// the turn on costs no wake-up of another thread, and each thread's batch
// goes out on that thread's own connection. Two threads' increments in
// flight at once stay linearizable: each is sent after every member joined,
// so one answered before another began is in an earlier command.
CounterBatcher& batcherFor(std::string_view key) {
    thread_local std::map<std::string, std::unique_ptr<CounterBatcher>, std::less<>> batchers;
    auto found = batchers.find(key);
    if (found == batchers.end()) {
        found = batchers.emplace(std::string(key), MakeCounterBatcher(Client(), std::string(key))).first;
    }
    return *found->second;
}

boost::asio::awaitable<IncrementAnswer> incrCoalesced(std::string_view key, std::string_view request_id) {
    IncrementShare share = co_await batcherFor(key).Increment();
    if (share.reply.value.ok()) {
        noteSuccess();
    } else {
        countError(share.reply.failure_kind, share.reply.value.error(), request_id);
    }
    IncrementAnswer answer;
    answer.value = std::move(share.reply.value);
    answer.highest = share.highest;
    co_return answer;
}

boost::asio::awaitable<base::Result<std::int64_t>> incrValue(std::string_view key, std::string_view request_id) {
    IncrementAnswer answer = co_await incrCoalesced(key, request_id);
    co_return std::move(answer.value);
}

boost::asio::awaitable<base::Result<std::int64_t>> getCoalesced(std::string_view key, std::string_view request_id) {
    CounterReply reply = co_await batcherFor(key).Read();
    if (reply.value.ok()) {
        noteSuccess();
    } else {
        countError(reply.failure_kind, reply.value.error(), request_id);
    }
    co_return std::move(reply.value);
}

boost::asio::awaitable<IncrementAnswer> incrAlone(std::string_view key, std::string_view request_id) {
    IncrementAnswer answer;
    answer.value = co_await RunCounterCommand(Client(), "INCR", key, request_id);
    co_return answer;
}

}  // namespace

void LogRedisFailures(FailureLog::Writer write) {
    assert(g_failure_log == nullptr);
    g_failure_log = new FailureLog(kKindNames, &std::chrono::steady_clock::now, std::move(write));
}

bool RedisFailuresLogged() { return g_failure_log != nullptr; }

void CountCommandFailure(const CommandOutcome& outcome, std::string_view request_id) {
    countError(kindOf(outcome), outcome.error, request_id);
}

std::unique_ptr<CounterBatcher> MakeCounterBatcher(RedisClient& client, std::string key) {
    auto name = std::make_shared<const std::string>(std::move(key));
    return std::make_unique<CounterBatcher>(
        [&client, name](std::int64_t by) { return batchCommand(client, by > 1 ? "INCRBY" : "INCR", *name, by); },
        [&client, name] { return batchCommand(client, "GET", *name, 1); });
}

void SetCoalescing(bool on) { g_coalescing = on; }

bool Coalescing() { return g_coalescing; }

void CountReplyFailure(const base::Error& error, std::string_view request_id) {
    countError(kReply, error, request_id);
}

void NoteCommandSuccess() { noteSuccess(); }

std::array<RedisErrorCount, 6> RedisErrorCounts() {
    static_assert(kKinds == 6);
    std::array<RedisErrorCount, 6> counts;
    for (std::size_t i = 0; i < kKinds; ++i) counts[i] = {kKindNames[i], g_errors[i].load(std::memory_order_relaxed)};
    return counts;
}

boost::asio::awaitable<base::Result<std::int64_t>> GetRedis(std::string_view key, std::string_view request_id) {
    if (g_coalescing) return getCoalesced(key, request_id);
    return RunCounterCommand(Client(), "GET", key, request_id);
}

boost::asio::awaitable<base::Result<std::int64_t>> IncrRedis(std::string_view key, std::string_view request_id) {
    if (g_coalescing) return incrValue(key, request_id);
    return RunCounterCommand(Client(), "INCR", key, request_id);
}

boost::asio::awaitable<IncrementAnswer> IncrRedisAnswer(std::string_view key, std::string_view request_id) {
    if (g_coalescing) return incrCoalesced(key, request_id);
    return incrAlone(key, request_id);
}

boost::asio::awaitable<base::Result<std::int64_t>> RunCounterCommand(RedisClient& client, std::string_view command,
                                                                     std::string_view key, std::string_view request_id) {
    const std::string_view args[] = {key};
    Reply reply;
    const CommandOutcome outcome = co_await client.Execute(command, args, reply);
    if (!outcome.ok()) {
        countError(kindOf(outcome), outcome.error, request_id);
        co_return outcome.error;
    }
    base::Result<std::int64_t> value = ConvertCounterReply(&reply);
    if (value.ok()) {
        NoteCommandSuccess();
    } else {
        countError(kReply, value.error(), request_id);
    }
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

}  // namespace models
