// Where the clients' idle timers run: a context of its own, on a thread that
// runs until the process ends. An idle connection's timer must not count as
// work of an I/O thread's context (whose run() would then wait out the idle
// timeout before it could return), and the pool, shared by every I/O thread,
// has no context of its own. A timer here only decides; closing a pooled
// connection is safe from any thread, and a pipelined lane is told on its
// own context.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace models {

// How far past a connection's idle timeout its timer fires: a connection is
// reused up to exactly that age, so it is stale only after it.
inline constexpr std::chrono::nanoseconds kIdleTimerPastDue = std::chrono::milliseconds(1);

// Started on first use; never stopped or destroyed (threads may use it while
// the process ends).
boost::asio::any_io_executor IdleTimerExecutor();

}  // namespace models
