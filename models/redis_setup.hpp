// The service's Redis client, built once at start-up from the settings: the
// transport (TCP, a Unix socket for an address starting with '/', TLS over
// either), pooled or pipelined connections, Redis Cluster, what the operator
// must be warned of, and readiness. Everything it builds lives until the
// process ends and is read without a lock afterwards: the start-up writes
// finish before the I/O threads start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/client.hpp"
#include "settings/store.hpp"

namespace models {

// Creates the client from redisAddress, redisPassword and redisDb (read in
// that order), redisUsername, redisPipelining, redisIdleCheck, the TLS
// settings (models/tls), redisCluster (models/cluster), logRedisFailures
// (failed commands explained in the log, models/failure_log) and
// redisCoalesce (models/cache). Opens nothing.
// With redisSentinels and redisSentinelMaster (models/sentinel), the address
// is the primary the Sentinels name instead of redisAddress, for every
// connection and for readiness.
// Fails only for a configuration that cannot work at all: redisCluster with
// a database other than 0, Sentinel keys that do not go together. In Cluster, `counter_key` names the key whose
// node the readiness probe pings.
base::Status InitRedisPool(const settings::Store& store, std::string_view counter_key = {});

// What InitRedisPool found that the operator must hear of (TLS that does not
// verify the server, TLS that could not be set up), for the log once it is
// open. Empty with TLS off.
const std::vector<std::string>& RedisStartWarnings();

// The client made by InitRedisPool.
RedisClient& Client();

// The client's connection figures.
ClientFigures ConnectionFigures();

// Whether the configured Redis answers (in Cluster: the node that owns the
// counter's slot, the map loaded first if need be): a PING on a connection
// of its own, dialled as the client dials (never one of its connections, so
// it neither waits for nor takes one) and closed afterwards. The failure's
// text, or "unexpected reply to PING: <kind>".
boost::asio::awaitable<base::Status> PingRedis();

}  // namespace models
