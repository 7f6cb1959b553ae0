// The one way the service's code reaches Redis: a command and its arguments
// in, a reply or a typed failure out. Which transport serves it (a pooled
// connection per command, or the I/O thread's pipelined connection) is chosen
// once at start-up; callers never learn which. A client is shared by every
// I/O thread at once; a command's arguments must stay alive until it ends.
//
// No client retries a command that may have reached Redis: an INCR written
// once is never written again. Finding a dead idle connection before a
// command is written to it, and writing the command to a fresh one instead,
// is not a retry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/resp.hpp"

namespace models {

// How long a connection may take to open, and to each write and reply.
struct DialLimits {
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(3);  // name lookup and connect together
    std::chrono::nanoseconds io_timeout = std::chrono::seconds(3);       // each write, and each reply after its write
};

// How a command ended.
enum class CommandFailure {
    kNone,
    kExhausted,   // refused at the open or in-flight limit, without any I/O
    kDial,        // the connection it needed could not be opened
    kConnection,  // the connection failed under it (I/O, time-out, protocol) and was closed
    kServer,      // the server's error reply; the connection stays
};

// A command's failure, if any; the reply itself goes to the caller's storage.
struct CommandOutcome {
    CommandFailure failure = CommandFailure::kNone;
    base::Error error;  // when failed: the text clients see (a server's error reply may leave it empty)
    bool ok() const { return failure == CommandFailure::kNone; }
};

// For monitoring: the connections now and what happened to them since the
// start. Read without stopping anyone, so only ever a recent figure.
struct ClientFigures {
    int open = 0;  // in use + idle + being dialled
    std::size_t idle = 0;
    std::uint64_t dials = 0;
    std::uint64_t dial_failures = 0;
    std::uint64_t exhausted = 0;     // commands refused at the limit
    std::uint64_t broken = 0;        // connections closed because they failed, idle ones found dead included
    std::uint64_t stale_pruned = 0;  // idle connections closed for their age
    // The most connections it may hold open at once (in use + idle + being
    // dialled), so that "in use" can be read against it; 0 where the number
    // of connections is not what runs out (pipelined: one per I/O thread,
    // and the limit is on commands in flight).
    int open_limit = 0;
};

class RedisClient {
public:
    virtual ~RedisClient() = default;

    // One command on whichever connection the client gives it; on success
    // its reply is copied into `reply`, which the caller owns and may reuse
    // from one command to the next, so nothing larger than the outcome moves
    // through the coroutines. Never throws for a failure of Redis: it comes
    // back in the outcome.
    virtual boost::asio::awaitable<CommandOutcome> Execute(std::string_view command,
                                                           std::span<const std::string_view> args, Reply& reply) = 0;

    virtual ClientFigures figures() const = 0;
};

}  // namespace models
