// The counter store: the process-wide Redis pool and the two counter commands.
// Any number of request tasks call these at once; each call has its own
// connection between borrow and return.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "settings/store.hpp"

namespace models {

// Creates the pool from redisAddress, redisPassword and redisDb. Opens nothing.
void InitRedisPool(const settings::Store& store);

// "GET" key / "INCR" key: one round trip each on a borrowed connection.
boost::asio::awaitable<base::Result<std::int64_t>> GetRedis(std::string_view key);
boost::asio::awaitable<base::Result<std::int64_t>> IncrRedis(std::string_view key);

}  // namespace models
