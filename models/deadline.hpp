// Deadlines for waits on sockets.
//
// RaceDeadline races one asynchronous operation against a timer from inside a
// coroutine. Both waits have completed when the coroutine resumes (the loser
// is cancelled and awaited), so no handler outlives the race: an object raced
// this way can be handed to another strand or thread right afterwards. It
// costs a timer operation and a shared completion state per wait, which is
// fine for a dial.
//
// DeadlineService watches the waits of Redis round trips: one timer per
// io_context looks after every wait in progress there, so a round trip costs
// two short list updates under an uncontended lock. A watch is only linked
// while its owner waits, so nothing of it outlives the wait either. The timer
// is left armed when the last watch goes (it is rarely the earliest one, so
// leaving it costs nothing per round trip); an otherwise idle context's run()
// therefore returns only once that time has come, up to 3 s later. The
// service's contexts run until they are stopped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace models {

// `operation` is a deferred asynchronous operation. The awaited result is a
// tuple: (completion order, the operation's results..., the timer's error).
template <class Operation>
auto RaceDeadline(Operation operation, boost::asio::steady_timer& timer) {
    return boost::asio::experimental::make_parallel_group(std::move(operation),
                                                          timer.async_wait(boost::asio::deferred))
        .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
}

// True when the timer fired before the operation finished.
inline bool DeadlineWon(const std::array<std::size_t, 2>& order, const boost::system::error_code& timer_ec) {
    return order[0] == 1 && !timer_ec;
}

class DeadlineService;

// One wait on a socket, watched while it is linked into a DeadlineService.
class DeadlineWatch {
public:
    DeadlineWatch() = default;
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    // True once the deadline passed while watched; the socket's pending
    // operations were cancelled then.
    bool expired() const { return expired_.load(std::memory_order_acquire); }

private:
    friend class DeadlineService;
    std::atomic<bool> expired_{false};
    std::chrono::steady_clock::time_point deadline_{};
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    DeadlineWatch* prev_ = nullptr;
    DeadlineWatch* next_ = nullptr;
    bool linked_ = false;
};

class DeadlineService final : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    using key_type = DeadlineService;
    static boost::asio::execution_context::id id;

    explicit DeadlineService(boost::asio::io_context& context);
    DeadlineService(const DeadlineService&) = delete;
    DeadlineService& operator=(const DeadlineService&) = delete;

    // The service of the io_context behind `executor`, made on first use.
    static DeadlineService& For(const boost::asio::any_io_executor& executor);

    // From now until Unwatch: once `deadline` has passed, `watch` is marked
    // expired and the socket's pending operations are cancelled. They are
    // cancelled again on later looks while the watch stays linked, in case a
    // wait began on another thread of the context just after a cancel.
    void Watch(DeadlineWatch& watch, boost::asio::ip::tcp::socket& socket, Clock::time_point deadline);
    void Unwatch(DeadlineWatch& watch);

private:
    void shutdown() override;
    void armLocked(Clock::time_point at);
    void onTimer(const boost::system::error_code& ec);

    std::mutex mutex_;  // guards everything below
    DeadlineWatch* head_ = nullptr;
    std::optional<boost::asio::steady_timer> timer_;
    Clock::time_point armed_ = Clock::time_point::max();  // max: no wait pending
};

// Watches for the lifetime of the object (a scope inside a coroutine).
class ScopedDeadline {
public:
    ScopedDeadline(DeadlineService& service, DeadlineWatch& watch, boost::asio::ip::tcp::socket& socket,
                   DeadlineService::Clock::time_point deadline)
        : service_(service), watch_(watch) {
        service_.Watch(watch_, socket, deadline);
    }
    ~ScopedDeadline() { service_.Unwatch(watch_); }
    ScopedDeadline(const ScopedDeadline&) = delete;
    ScopedDeadline& operator=(const ScopedDeadline&) = delete;

private:
    DeadlineService& service_;
    DeadlineWatch& watch_;
};

}  // namespace models
