// The counter store: the process-wide Redis pool and the two counter commands.
// Any number of request tasks call these at once. By default each call has
// its own connection between borrow and return; with redisPipelining on, the
// calls of one I/O thread share its connection instead (models/pipeline).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/redis_pool.hpp"
#include "settings/store.hpp"

namespace models {

class RedisPool;
class RedisPipeline;
struct Reply;

inline constexpr std::string_view kNilReplyText = "redis: nil reply";

// Creates the pool from redisAddress, redisPassword and redisDb, and the
// pipeline over the same dial routine when redisPipelining is on. Opens
// nothing.
void InitRedisPool(const settings::Store& store);

// "GET" key / "INCR" key: one round trip each on a borrowed connection, or
// one command on the thread's pipelined connection.
boost::asio::awaitable<base::Result<std::int64_t>> GetRedis(std::string_view key);
boost::asio::awaitable<base::Result<std::int64_t>> IncrRedis(std::string_view key);

// The pool made by InitRedisPool.
RedisPool& Pool();

// The connection figures of whichever of the pool and the pipeline serves
// the counter commands.
RedisPool::Figures ConnectionFigures();

// Failed counter commands since the start, by what failed: the borrow
// ("pool_exhausted", "dial"), the round trip ("timeout", "io" for any other
// failure that broke the connection, protocol violations included, "server"
// for an error reply), or the reply ("reply": nil or not a number).
struct RedisErrorCount {
    std::string_view kind;
    std::uint64_t count = 0;
};
std::array<RedisErrorCount, 6> RedisErrorCounts();

// The command behind GetRedis and IncrRedis, on any pool: borrow, one round
// trip with `key` as the only argument, conversion, return. No retry.
boost::asio::awaitable<base::Result<std::int64_t>> RunCounterCommand(RedisPool& pool, std::string_view command,
                                                                     std::string_view key);

// Turns a round trip's outcome into the counter's value: an error as is; an
// integer reply; a bulk string through ParseInt64; the nil reply as
// "redis: nil reply"; any other kind as "unexpected reply type: <kind>".
base::Result<std::int64_t> ConvertCounterReply(const base::Result<const Reply*>& reply);

// The same command on a pipeline: the same texts, the same figures.
boost::asio::awaitable<base::Result<std::int64_t>> RunCounterCommand(RedisPipeline& pipeline, std::string_view command,
                                                                     std::string_view key);

}  // namespace models
