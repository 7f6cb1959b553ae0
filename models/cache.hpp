// The counter store: the two counter commands, their reply conversion and
// the error counts of every command. Any number of request tasks call these
// at once. The commands go through the client models/redis_setup made at
// start-up (pooled, pipelined or Cluster; the commands never learn which).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/client.hpp"
#include "models/failure_log.hpp"
#include "models/redis_setup.hpp"

namespace models {

struct Reply;
class CounterBatcher;

inline constexpr std::string_view kNilReplyText = "redis: nil reply";

// "GET" key / "INCR" key: one command each through the client. With
// coalescing on, through the key's batcher (models/coalesce.hpp) instead:
// the increments waiting at once go as one INCRBY (INCR when alone) and each
// gets its own value of the range; the reads waiting at once share one GET.
// Either way each request counts its own failure in RedisErrorCounts, so a
// failed batch of n counts n. `request_id` names the request in the line a
// failure writes to the log (logRedisFailures); "" for none.
boost::asio::awaitable<base::Result<std::int64_t>> GetRedis(std::string_view key, std::string_view request_id = {});
boost::asio::awaitable<base::Result<std::int64_t>> IncrRedis(std::string_view key, std::string_view request_id = {});

// IncrRedis, and whether the value is the highest its command made (always
// with coalescing off): the one of a batch that watchers need hear of.
struct IncrementAnswer {
    base::Result<std::int64_t> value = std::int64_t{0};
    bool highest = true;
};
boost::asio::awaitable<IncrementAnswer> IncrRedisAnswer(std::string_view key, std::string_view request_id = {});

// The batcher GetRedis and IncrRedis use for `key` with coalescing on, over
// `client` (which outlives it): INCR for a batch of one, INCRBY <key> n for
// more, GET for reads; failures not yet counted (each member counts its own).
std::unique_ptr<CounterBatcher> MakeCounterBatcher(RedisClient& client, std::string key);

// redisCoalesce, set once at start-up by InitRedisPool before serving.
void SetCoalescing(bool on);
bool Coalescing();

// Failed counter commands since the start, by what failed: the borrow
// ("pool_exhausted", "dial"), the round trip ("timeout", "io" for any other
// failure that broke the connection, protocol violations included, "server"
// for an error reply), or the reply ("reply": nil or not a number).
struct RedisErrorCount {
    std::string_view kind;
    std::uint64_t count = 0;
};
std::array<RedisErrorCount, 6> RedisErrorCounts();

// Counts a failed command, or a reply that was not what the command gives,
// in RedisErrorCounts (for commands other than GET and INCR), and, with
// failures logged, reports it with `error`'s text to the failure log.
void CountCommandFailure(const CommandOutcome& outcome, std::string_view request_id = {});
void CountReplyFailure(const base::Error& error, std::string_view request_id = {});
// A command (other than GET and INCR) that got the reply it wanted: with
// failures logged, ends a spell of failures. One relaxed atomic load while
// nothing fails.
void NoteCommandSuccess();

// From now on every failure counted above is also explained in the log
// through `write`, rate-limited as models/failure_log says. Start-up only,
// once, before serving; readiness probes never count, so never write.
void LogRedisFailures(FailureLog::Writer write);
// Whether LogRedisFailures was called: the failure lines name the failing
// request, so request ids are wanted.
bool RedisFailuresLogged();

// The command behind GetRedis and IncrRedis, on any client: one command with
// `key` as the only argument, then the conversion. No retry.
boost::asio::awaitable<base::Result<std::int64_t>> RunCounterCommand(RedisClient& client, std::string_view command,
                                                                     std::string_view key,
                                                                     std::string_view request_id = {});

// Turns a round trip's outcome into the counter's value: an error as is; an
// integer reply; a bulk string through ParseInt64; the nil reply as
// "redis: nil reply"; any other kind as "unexpected reply type: <kind>".
base::Result<std::int64_t> ConvertCounterReply(const base::Result<const Reply*>& reply);

}  // namespace models
