// One task's outcome that any number of other tasks wait for: the task doing
// the work sets it once, and every waiter, on whatever I/O thread it runs, is
// resumed on its own executor. Nobody polls: a waiter costs one entry in a
// list until the outcome comes or the waiter gives up.
//
// A waiter may give up through its cancellation slot, which is what racing
// the wait against a timer with `||` does (WaitFor); the others keep waiting.
//
// Thread safety: every member from any thread. The object must outlive the
// waits on it, so waiters usually share ownership of it (std::shared_ptr).
// Cancellation follows Asio's rule: it is emitted on the waiter's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

template <class T>
class SharedOutcome {
public:
    SharedOutcome() = default;
    SharedOutcome(const SharedOutcome&) = delete;
    SharedOutcome& operator=(const SharedOutcome&) = delete;
    ~SharedOutcome() = default;

    // Sets the outcome and wakes every waiter; false, with nothing changed,
    // when it was set already (the first outcome stands).
    bool Set(T value) {
        std::vector<Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            if (value_) return false;
            value_.emplace(std::move(value));
            woken.swap(waiters_);
        }
        for (Waiter& waiter : woken) complete(std::move(waiter), true);
        return true;
    }

    // The outcome once set, null before; once set it never changes, so the
    // pointer stays good for the object's life.
    const T* get() const {
        std::lock_guard lock(mutex_);
        return value_ ? &*value_ : nullptr;
    }
    bool ready() const { return get() != nullptr; }

    // Waiters now, for tests and figures.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

    // Completes with true once the outcome is set (through the executor at
    // once when it is set already), or with false when the waiter's
    // cancellation slot fires first.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(bool)>(
            [this](auto handler) { this->start(std::move(handler)); }, token);
    }

    boost::asio::awaitable<bool> Wait() { return async_wait(boost::asio::use_awaitable); }

    // Waits at most `limit`; true when the outcome came in time.
    boost::asio::awaitable<bool> WaitFor(std::chrono::nanoseconds limit) {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        const auto first = co_await (async_wait(boost::asio::use_awaitable) ||
                                     timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        co_return first.index() == 0 && std::get<0>(first);
    }

private:
    // Posts the waiter's completion to its own executor, never inline: Set
    // may run on that very thread, and must not resume a waiter inside it.
    struct Resume {
        virtual ~Resume() = default;
        virtual void Post(bool set) = 0;
    };
    template <class Handler, class Work>
    struct ResumeOn final : Resume {
        ResumeOn(Handler h, Work w) : handler(std::move(h)), work(std::move(w)) {}
        void Post(bool set) override {
            namespace net = boost::asio;
            net::post(work, [handler = std::move(handler), set]() mutable {
                // The slot's handler refers to this wait, which is over: clear
                // it here, on the waiter's executor, where it is emitted.
                net::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(set);
            });
        }
        Handler handler;
        Work work;  // keeps the waiter's context running while it waits on nothing of its own
    };
    struct Waiter {
        std::uint64_t id = 0;
        std::unique_ptr<Resume> resume;
    };

    template <class Concrete>
    void start(Concrete handler) {
        namespace net = boost::asio;
        auto slot = net::get_associated_cancellation_slot(handler);
        auto work = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
        Waiter waiter;
        waiter.resume = std::make_unique<ResumeOn<Concrete, decltype(work)>>(std::move(handler), std::move(work));
        std::unique_lock lock(mutex_);
        if (value_) {
            lock.unlock();
            waiter.resume->Post(true);
            return;
        }
        waiter.id = ++next_id_;
        if (slot.is_connected()) {
            slot.assign([this, id = waiter.id](net::cancellation_type) { cancel(id); });
        }
        waiters_.push_back(std::move(waiter));
    }

    // Runs on the waiter's executor, as cancellation is emitted there.
    void cancel(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < waiters_.size(); ++i) {
            if (waiters_[i].id != id) continue;
            Waiter waiter = std::move(waiters_[i]);
            waiters_[i] = std::move(waiters_.back());
            waiters_.pop_back();
            lock.unlock();
            complete(std::move(waiter), false);
            return;
        }
        // Not found: the outcome was set and its completion is on its way.
    }

    static void complete(Waiter waiter, bool set) { waiter.resume->Post(set); }

    mutable std::mutex mutex_;  // guards everything below
    std::optional<T> value_;
    std::vector<Waiter> waiters_;
    std::uint64_t next_id_ = 0;
};

}  // namespace base
