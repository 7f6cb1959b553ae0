// The counter store: the process-wide Redis client and the two counter
// commands. Any number of request tasks call these at once. The client is
// chosen once at start-up: by default each command borrows a pooled
// connection of its own (models/redis_pool); with redisPipelining on, the
// commands of one I/O thread share its connection (models/pipeline). Either
// way every command, its figures and its error counts pass through here once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/client.hpp"
#include "settings/store.hpp"

namespace models {

struct Reply;

inline constexpr std::string_view kNilReplyText = "redis: nil reply";

// Creates the client from redisAddress, redisPassword and redisDb (read in
// that order), redisUsername, redisPipelining, redisIdleCheck, the TLS
// settings (models/tls) and redisCluster (models/cluster). Opens nothing.
// Fails only for a configuration that cannot work at all: redisCluster with
// a database other than 0. In Cluster, `counter_key` names the key whose
// node the readiness probe pings.
base::Status InitRedisPool(const settings::Store& store, std::string_view counter_key = {});

// What InitRedisPool found that the operator must hear of (TLS that does not
// verify the server, TLS that could not be set up), for the log once it is
// open. Empty with TLS off.
const std::vector<std::string>& RedisStartWarnings();

// The client made by InitRedisPool.
RedisClient& Client();

// "GET" key / "INCR" key: one command each through the client.
boost::asio::awaitable<base::Result<std::int64_t>> GetRedis(std::string_view key);
boost::asio::awaitable<base::Result<std::int64_t>> IncrRedis(std::string_view key);

// The client's connection figures.
ClientFigures ConnectionFigures();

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
// in RedisErrorCounts (for commands other than GET and INCR).
void CountCommandFailure(const CommandOutcome& outcome);
void CountReplyFailure();

// The command behind GetRedis and IncrRedis, on any client: one command with
// `key` as the only argument, then the conversion. No retry.
boost::asio::awaitable<base::Result<std::int64_t>> RunCounterCommand(RedisClient& client, std::string_view command,
                                                                     std::string_view key);

// Turns a round trip's outcome into the counter's value: an error as is; an
// integer reply; a bulk string through ParseInt64; the nil reply as
// "redis: nil reply"; any other kind as "unexpected reply type: <kind>".
base::Result<std::int64_t> ConvertCounterReply(const base::Result<const Reply*>& reply);

// Whether the configured Redis answers (in Cluster: the node that owns the
// counter's slot, the map loaded first if need be): a PING on a connection of its own,
// dialled as the client dials (never one of its connections, so it neither
// waits for nor takes one) and closed afterwards. The failure's text, or
// "unexpected reply to PING: <kind>".
boost::asio::awaitable<base::Status> PingRedis();

}  // namespace models
