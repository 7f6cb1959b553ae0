// Deadlines for waits on sockets and other cancellable operations: the one
// mechanism behind HTTP connections, Redis round trips and dials.
//
// One timer per io_context looks after every wait in progress there, so a
// watched wait costs two short list updates under an uncontended lock. A
// watch is only linked while its owner waits, so nothing of it outlives the
// wait: an object watched this way can be handed to another strand or thread
// right afterwards. When a deadline passes, the watch is marked expired and
// its owner's pending operations are cancelled; the owner then tells a
// timeout from other failures by asking the watch.
//
// The timer is left armed when the last watch goes (it is rarely the earliest
// one, so leaving it costs nothing per wait); an otherwise idle context's
// run() therefore returns only once that time has come. The service's
// contexts run until they are stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace base {

class DeadlineService;

// One wait, watched while it is linked into a DeadlineService.
class DeadlineWatch {
public:
    // Cancels the owner's pending operations; called with the service's lock
    // held, on the thread that runs the service's context. Must not block.
    using Cancel = void (*)(void* target);

    DeadlineWatch() = default;
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    // True once the deadline passed while watched; the owner's pending
    // operations were cancelled then.
    bool expired() const { return expired_.load(std::memory_order_acquire); }

private:
    friend class DeadlineService;
    std::atomic<bool> expired_{false};
    std::chrono::steady_clock::time_point deadline_{};
    Cancel cancel_ = nullptr;
    void* target_ = nullptr;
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

    // The service of the io_context behind `executor` (a strand reports the
    // context it wraps), made on first use.
    static DeadlineService& For(const boost::asio::any_io_executor& executor);

    // From now until Unwatch: once `deadline` has passed, `watch` is marked
    // expired and `cancel(target)` runs. It runs again on later looks while
    // the watch stays linked, in case a wait began on another thread of the
    // context just after a cancel. A deadline already passed fires at once.
    void Watch(DeadlineWatch& watch, DeadlineWatch::Cancel cancel, void* target, Clock::time_point deadline);
    // The usual case: the pending operations of one socket.
    void Watch(DeadlineWatch& watch, boost::asio::ip::tcp::socket& socket, Clock::time_point deadline);
    void Watch(DeadlineWatch& watch, boost::asio::generic::stream_protocol::socket& socket, Clock::time_point deadline);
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
    ScopedDeadline(DeadlineService& service, DeadlineWatch& watch,
                   boost::asio::generic::stream_protocol::socket& socket, DeadlineService::Clock::time_point deadline)
        : service_(service), watch_(watch) {
        service_.Watch(watch_, socket, deadline);
    }
    ScopedDeadline(DeadlineService& service, DeadlineWatch& watch, DeadlineWatch::Cancel cancel, void* target,
                   DeadlineService::Clock::time_point deadline)
        : service_(service), watch_(watch) {
        service_.Watch(watch_, cancel, target, deadline);
    }
    ~ScopedDeadline() { service_.Unwatch(watch_); }
    ScopedDeadline(const ScopedDeadline&) = delete;
    ScopedDeadline& operator=(const ScopedDeadline&) = delete;

private:
    DeadlineService& service_;
    DeadlineWatch& watch_;
};

}  // namespace base
