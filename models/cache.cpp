#include "models/cache.hpp"

#include <atomic>
#include <cassert>
#include <chrono>
#include <string>
#include <utility>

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
void countError(ErrorKind kind, const base::Error& error) {
    g_errors[kind].fetch_add(1, std::memory_order_relaxed);
    if (g_failure_log != nullptr) {
        g_failure_log->Failed(kind, error.text, {});  // request id: wired when ids land
    }
}

}  // namespace

void LogRedisFailures(FailureLog::Writer write) {
    assert(g_failure_log == nullptr);
    g_failure_log = new FailureLog(kKindNames, &std::chrono::steady_clock::now, std::move(write));
}

bool RedisFailuresLogged() { return g_failure_log != nullptr; }

void CountCommandFailure(const CommandOutcome& outcome) {
    switch (outcome.failure) {
        case CommandFailure::kExhausted: countError(kPoolExhausted, outcome.error); break;
        case CommandFailure::kDial: countError(kDialFailed, outcome.error); break;
        case CommandFailure::kServer: countError(kServer, outcome.error); break;
        // A failure that broke the connection: our own deadline, or anything else.
        default: countError(outcome.error.text.ends_with(kTimeoutCause) ? kTimeout : kIo, outcome.error); break;
    }
}

void CountReplyFailure(const base::Error& error) { countError(kReply, error); }

void NoteCommandSuccess() {
    if (g_failure_log != nullptr) g_failure_log->Succeeded();
}

std::array<RedisErrorCount, 6> RedisErrorCounts() {
    static_assert(kKinds == 6);
    std::array<RedisErrorCount, 6> counts;
    for (std::size_t i = 0; i < kKinds; ++i) counts[i] = {kKindNames[i], g_errors[i].load(std::memory_order_relaxed)};
    return counts;
}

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
    if (value.ok()) {
        NoteCommandSuccess();
    } else {
        countError(kReply, value.error());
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
