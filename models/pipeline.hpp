// Counter commands over shared, pipelined Redis connections: the other way
// to reach Redis besides the pool, chosen with the service key
// redisPipelining.
//
// Each io_context (one per I/O thread) keeps one connection of its own,
// dialled on first use by the pool's dial routine. Commands issued while the
// context's thread is busy are gathered and go out together in one write at
// the end of that turn; one reader matches the replies to the waiting
// commands in order. At most `in_flight_limit` commands wait for a reply
// across the process; one more fails at once with the pool's exhausted text.
//
// Each command's reply is due within the I/O time-out (3 seconds in the
// service) of the write that carried it. When it is late, or on any I/O
// failure or protocol violation (bytes that no written command waits for
// among them), every command waiting on that connection fails with that
// error, the connection is closed, and the next command dials again. A
// server error reply fails only its own command. A connection unused for
// longer than the idle timeout is closed, by a timer (models/idle_timer) or
// by its next use, whichever comes first, and dialled again at its next use.
//
// With `idle_check` on, a connection with nothing in flight is looked at
// (RedisConnection::CheckIdle) before a batch is written to it: one the
// server closed meanwhile is replaced by a fresh one, which carries the
// batch. Commands not yet written when a connection fails then wait for the
// next connection instead of failing with it.
//
// A context's connection is touched only by the thread running that context,
// so nothing on the way of a command takes a lock; every context used with a
// pipeline must be run by exactly one thread (as the I/O threads are), which
// debug builds assert. The pipeline itself may be used from any number of
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/client.hpp"
#include "models/redis_pool.hpp"
#include "models/resp.hpp"

namespace models {

struct PipelineLimits {
    int in_flight_limit = 50;
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(180);  // reused up to exactly this age
    DialLimits dial{};        // handed to the dial routine; its I/O time-out bounds each reply
    bool idle_check = false;  // look at an idle connection before writing to it
};

class RedisPipeline final : public RedisClient {
public:
    using Clock = RedisPool::Clock;
    using DialRoutine = RedisPool::DialRoutine;
    using Limits = PipelineLimits;

    explicit RedisPipeline(DialRoutine dial, Clock clock = &std::chrono::steady_clock::now, Limits limits = Limits{});
    RedisPipeline(const RedisPipeline&) = delete;
    RedisPipeline& operator=(const RedisPipeline&) = delete;
    ~RedisPipeline() override;

    // One command on the calling context's connection. Never throws for a
    // failure of Redis: it comes back in the result, with the pool's texts.
    boost::asio::awaitable<CommandOutcome> Execute(std::string_view command, std::span<const std::string_view> args,
                                                   Reply& reply) override;

    // The pool's figures, read the same way: connections open and idle (no
    // command waiting), dials, dial failures, commands refused at the limit,
    // connections closed after a failure (idle ones found dead included) and
    // connections closed for their age.
    ClientFigures figures() const override;
    int in_flight() const;

    // What every connection of a pipeline shares; internal.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace models
