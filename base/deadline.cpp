#include "base/deadline.hpp"

#include <algorithm>

namespace base {

namespace net = boost::asio;

namespace {
// How soon a watch whose deadline passed is looked at again while its owner
// has not yet woken up.
constexpr std::chrono::milliseconds kRecheck{100};

template <class Socket>
void cancelSocket(void* socket) {
    boost::system::error_code ignored;
    static_cast<Socket*>(socket)->cancel(ignored);
}
}  // namespace

net::execution_context::id DeadlineService::id;

DeadlineService::DeadlineService(net::io_context& context) : net::execution_context::service(context) {
    // Made here rather than on first use, so that the timer's own service
    // exists before this one and is therefore destroyed after it.
    timer_.emplace(context);
}

DeadlineService& DeadlineService::For(const net::any_io_executor& executor) {
    // Sockets are only ever built on io_context executors.
    net::execution_context& context = net::query(executor, net::execution::context);
    return net::use_service<DeadlineService>(static_cast<net::io_context&>(context));
}

void DeadlineService::Watch(DeadlineWatch& watch, net::ip::tcp::socket& socket, Clock::time_point deadline) {
    Watch(watch, &cancelSocket<net::ip::tcp::socket>, &socket, deadline);
}

void DeadlineService::Watch(DeadlineWatch& watch, net::generic::stream_protocol::socket& socket,
                            Clock::time_point deadline) {
    Watch(watch, &cancelSocket<net::generic::stream_protocol::socket>, &socket, deadline);
}

void DeadlineService::Watch(DeadlineWatch& watch, DeadlineWatch::Cancel cancel, void* target,
                            Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    watch.expired_.store(false, std::memory_order_relaxed);
    watch.deadline_ = deadline;
    watch.cancel_ = cancel;
    watch.target_ = target;
    watch.prev_ = nullptr;
    watch.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &watch;
    head_ = &watch;
    watch.linked_ = true;
    // Deadlines are mostly later than the one the timer waits for; the timer
    // then finds this watch when it comes round.
    if (timer_ && deadline < armed_) armLocked(deadline);
}

void DeadlineService::Unwatch(DeadlineWatch& watch) {
    std::lock_guard lock(mutex_);
    if (!watch.linked_) return;
    if (watch.prev_ != nullptr) {
        watch.prev_->next_ = watch.next_;
    } else {
        head_ = watch.next_;
    }
    if (watch.next_ != nullptr) watch.next_->prev_ = watch.prev_;
    watch.prev_ = watch.next_ = nullptr;
    watch.linked_ = false;
}

void DeadlineService::armLocked(Clock::time_point at) {
    armed_ = at;
    // Setting the expiry cancels a pending wait; its handler sees the error.
    timer_->expires_at(at);
    timer_->async_wait([this](const boost::system::error_code& ec) { onTimer(ec); });
}

void DeadlineService::onTimer(const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(mutex_);
    if (!timer_) return;
    armed_ = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (DeadlineWatch* watch = head_; watch != nullptr; watch = watch->next_) {
        if (watch->deadline_ <= now) {
            watch->expired_.store(true, std::memory_order_release);
            watch->cancel_(watch->target_);
            next = std::min(next, now + kRecheck);
        } else {
            next = std::min(next, watch->deadline_);
        }
    }
    if (next != Clock::time_point::max()) armLocked(next);
}

void DeadlineService::shutdown() {
    std::lock_guard lock(mutex_);
    // The context is going away: its pending handlers are destroyed, not run.
    timer_.reset();
    armed_ = Clock::time_point::max();
}

}  // namespace base
