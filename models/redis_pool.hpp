// The bounded pool of Redis connections shared by every request.
//
// Borrow hands out the most recently returned idle connection, or dials a new
// one; it never waits: with the open limit reached (connections in use, idle
// or being dialled) it fails at once. Idle connections returned longer ago
// than the idle timeout are closed by the next borrow, oldest first, and,
// should no borrow come, by a timer armed for the oldest one's expiry (one
// per pool, on the idle timers' own thread, models/idle_timer; a busy pool
// arms it about once per idle timeout). There is no borrow test and no command on
// return. One std::mutex guards the open
// count and the idle list and is held only while they change: never across a
// dial, a close or any other wait. The pool is safe to use from any number of
// threads and strands at once; a handle belongs to one coroutine.
//
// As a RedisClient, each command borrows a connection, makes one round trip
// and gives it back. With `idle_check` on, an idle connection is looked at
// (CheckIdle) before it is handed out, and one the server closed meanwhile is
// closed and the next one taken, or a new one dialled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/result.hpp"
#include "models/client.hpp"
#include "models/connection.hpp"
#include "models/resp.hpp"

namespace models {

inline constexpr std::string_view kPoolExhaustedText = "connection pool exhausted";
inline constexpr std::string_view kConnectionClosedText = "connection closed";

class RedisPool;

struct RedisPoolLimits {
    int open_limit = 50;             // in use + idle + being dialled
    std::size_t idle_limit = 100;    // entries kept in the idle list
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(180);  // reused up to exactly this age
    DialLimits dial{};               // handed to the dial routine
    bool idle_check = false;         // look at an idle connection before handing it out
};

// What a borrow gives: either a pooled handle on one connection until it is
// returned, or an error handle carrying the failure of the borrow. A pooled
// handle is returned when it is destroyed, if not earlier by Return().
class RedisHandle {
public:
    explicit RedisHandle(base::Error error);
    RedisHandle(RedisPool& pool, std::unique_ptr<RedisConnection> connection);
    RedisHandle(RedisHandle&& other) noexcept;
    RedisHandle& operator=(RedisHandle&& other) noexcept;
    RedisHandle(const RedisHandle&) = delete;
    RedisHandle& operator=(const RedisHandle&) = delete;
    ~RedisHandle();

    // False for an error handle.
    bool ok() const { return !error_.has_value(); }
    // The borrow's failure; only on an error handle.
    const base::Error& error() const { return *error_; }

    // One round trip (RedisConnection::Execute). An error handle returns its
    // error, a returned handle "connection closed"; neither does any I/O.
    boost::asio::awaitable<base::Result<const Reply*>> Execute(std::string_view command,
                                                               std::span<const std::string_view> args);

    // Gives the connection back: a healthy one to the front of the idle list,
    // a broken one is closed. Again, or on an error handle: nothing happens.
    void Return();

    // The connection while the handle holds it, else null.
    RedisConnection* connection() const { return connection_.get(); }

    // A failed borrow, or a failed round trip on this handle (`error`), as a
    // command's outcome: the connection broken under it, or the server's
    // error reply.
    CommandOutcome BorrowFailure() const;
    CommandOutcome RoundTripFailure(base::Error error) const;

private:
    RedisPool* pool_ = nullptr;
    std::unique_ptr<RedisConnection> connection_;
    std::optional<base::Error> error_;
};

class RedisPool final : public RedisClient {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Opens and prepares one connection within the limits given, or says why
    // it could not.
    using DialRoutine =
        std::function<boost::asio::awaitable<base::Result<std::unique_ptr<RedisConnection>>>(const DialLimits&)>;

    using Limits = RedisPoolLimits;

    explicit RedisPool(DialRoutine dial, Clock clock = &std::chrono::steady_clock::now, Limits limits = Limits{});
    RedisPool(const RedisPool&) = delete;
    RedisPool& operator=(const RedisPool&) = delete;
    ~RedisPool() override;

    // Never fails by itself: a failure comes back as an error handle.
    boost::asio::awaitable<RedisHandle> Borrow();

    // Borrow, one round trip, return.
    boost::asio::awaitable<CommandOutcome> Execute(std::string_view command, std::span<const std::string_view> args,
                                                   Reply& reply) override;

    int open_count() const;
    std::size_t idle_count() const;

    // For monitoring: "exhausted" counts borrows refused at the open limit,
    // "broken" connections closed on return because they failed and idle
    // ones found dead.
    using Figures = ClientFigures;
    Figures figures() const override;

private:
    friend class RedisHandle;

    struct IdleEntry {
        std::unique_ptr<RedisConnection> connection;
        std::chrono::steady_clock::time_point returned_at;
        const void* context = nullptr;  // connection->context(), readable under the lock
    };

    struct Sweep;

    void put(std::unique_ptr<RedisConnection> connection);
    // Closes the idle connections past their age, oldest first, at most as
    // many as were idle when it began; `lock` is held on entry and on return.
    void pruneStaleLocked(std::chrono::steady_clock::time_point now, std::unique_lock<std::mutex>& lock);
    // The timer's turn: prunes, and says when the oldest connection left is
    // due, or nothing (the timer is then disarmed) when none is idle.
    std::optional<std::chrono::nanoseconds> sweepIdle();
    void armSweep(std::chrono::nanoseconds delay);
    static void waitSweep(std::shared_ptr<Sweep> sweep, std::shared_ptr<boost::asio::steady_timer> timer);
    // What a borrow finds without waiting: an idle connection, or the
    // exhausted error, in a handle; or nothing, with a slot reserved for a
    // dial (dialReserved).
    std::optional<RedisHandle> takeOrReserve(const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<RedisHandle> dialReserved();
    // Detaches the back entry's connection and keeps the list node for reuse.
    std::unique_ptr<RedisConnection> takeBackLocked();
    // The most recently returned connection living on `context`, else the
    // most recently returned one.
    std::unique_ptr<RedisConnection> takeFrontLocked(const void* context);
    void closeOutsideLock(std::unique_ptr<RedisConnection> connection, std::unique_lock<std::mutex>& lock);

    const DialRoutine dial_;
    const Clock clock_;
    const Limits limits_;

    mutable std::mutex mutex_;
    int open_count_ = 0;          // in use + idle + being dialled
    std::list<IdleEntry> idle_;   // front: most recently returned
    std::list<IdleEntry> spare_;  // emptied nodes, spliced back in so a return doesn't allocate
    bool sweep_armed_ = false;    // a timer is armed (or being armed) while anything is idle
    const std::shared_ptr<Sweep> sweep_;  // shared with the timer's wait, which may outlive the pool

    // Counted without the lock, relaxed: readers only ever want a recent figure.
    std::atomic<std::uint64_t> dials_{0};
    std::atomic<std::uint64_t> dial_failures_{0};
    std::atomic<std::uint64_t> exhausted_{0};
    std::atomic<std::uint64_t> broken_{0};
    std::atomic<std::uint64_t> stale_pruned_{0};
};

}  // namespace models
