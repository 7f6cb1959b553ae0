#include "models/redis_pool.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "models/idle_timer.hpp"

namespace models {

RedisHandle::RedisHandle(base::Error error) : error_(std::move(error)) {}

RedisHandle::RedisHandle(RedisPool& pool, std::unique_ptr<RedisConnection> connection)
    : pool_(&pool), connection_(std::move(connection)) {}

RedisHandle::RedisHandle(RedisHandle&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)), error_(std::move(other.error_)) {
    other.error_.reset();  // what is left behind behaves as a returned handle
}

RedisHandle& RedisHandle::operator=(RedisHandle&& other) noexcept {
    if (this != &other) {
        Return();
        pool_ = other.pool_;
        connection_ = std::move(other.connection_);
        error_ = std::move(other.error_);
        other.error_.reset();
    }
    return *this;
}

RedisHandle::~RedisHandle() { Return(); }

namespace {
boost::asio::awaitable<base::Result<const Reply*>> failedExecute(base::Error error) { co_return error; }
}  // namespace

// Hands out the connection's own round trip rather than awaiting it in a
// frame of its own: the caller awaits it at once, while the handle lives.
boost::asio::awaitable<base::Result<const Reply*>> RedisHandle::Execute(std::string_view command,
                                                                        std::span<const std::string_view> args) {
    if (error_) return failedExecute(*error_);
    if (!connection_) return failedExecute(base::Error{std::string(kConnectionClosedText)});
    return connection_->Execute(command, args);
}

void RedisHandle::Return() {
    if (!connection_) return;
    pool_->put(std::move(connection_));
}

// The idle timer's side of the pool. Its wait owns the timer; the pool only
// cancels it, and the wait finds the pool gone.
struct RedisPool::Sweep {
    std::mutex mutex;  // taken before the pool's, never while holding it
    RedisPool* pool = nullptr;  // null once the pool is gone
    std::weak_ptr<boost::asio::steady_timer> timer;
};

namespace {

}  // namespace

RedisPool::RedisPool(DialRoutine dial, Clock clock, Limits limits)
    : dial_(std::move(dial)), clock_(std::move(clock)), limits_(limits), sweep_(std::make_shared<Sweep>()) {
    sweep_->pool = this;
}

RedisPool::~RedisPool() {
    std::lock_guard lock(sweep_->mutex);
    sweep_->pool = nullptr;
    if (const std::shared_ptr<boost::asio::steady_timer> timer = sweep_->timer.lock()) timer->cancel();
}

int RedisPool::open_count() const {
    std::lock_guard lock(mutex_);
    return open_count_;
}

std::size_t RedisPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

RedisPool::Figures RedisPool::figures() const {
    Figures figures;
    {
        std::lock_guard lock(mutex_);
        figures.open = open_count_;
        figures.idle = idle_.size();
    }
    figures.open_limit = limits_.open_limit;
    constexpr auto kRelaxed = std::memory_order_relaxed;
    figures.dials = dials_.load(kRelaxed);
    figures.dial_failures = dial_failures_.load(kRelaxed);
    figures.exhausted = exhausted_.load(kRelaxed);
    figures.broken = broken_.load(kRelaxed);
    figures.stale_pruned = stale_pruned_.load(kRelaxed);
    return figures;
}

std::unique_ptr<RedisConnection> RedisPool::takeBackLocked() {
    std::unique_ptr<RedisConnection> connection = std::move(idle_.back().connection);
    spare_.splice(spare_.begin(), idle_, std::prev(idle_.end()));
    return connection;
}

std::unique_ptr<RedisConnection> RedisPool::takeFrontLocked(const void* context) {
    auto chosen = idle_.begin();
    // Each I/O thread runs a context of its own: a connection already
    // registered with the borrower's context saves re-registering it
    // (MoveTo), so it is preferred over a more recently returned one living
    // elsewhere. With a single context this is exactly "most recently
    // returned first".
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->context == context) {
            chosen = it;
            break;
        }
    }
    std::unique_ptr<RedisConnection> connection = std::move(chosen->connection);
    spare_.splice(spare_.begin(), idle_, chosen);
    return connection;
}

void RedisPool::closeOutsideLock(std::unique_ptr<RedisConnection> connection, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    connection->Close();
    connection.reset();
    lock.lock();
    --open_count_;
}

void RedisPool::pruneStaleLocked(std::chrono::steady_clock::time_point now, std::unique_lock<std::mutex>& lock) {
    // Oldest first, from the back; at most as many as were idle when we came.
    for (std::size_t budget = idle_.size(); budget > 0 && !idle_.empty(); --budget) {
        if (!(idle_.back().returned_at + limits_.idle_timeout < now)) break;
        stale_pruned_.fetch_add(1, std::memory_order_relaxed);
        closeOutsideLock(takeBackLocked(), lock);
    }
}

std::optional<std::chrono::nanoseconds> RedisPool::sweepIdle() {
    const auto now = clock_();
    std::unique_lock lock(mutex_);
    pruneStaleLocked(now, lock);
    if (idle_.empty()) {
        sweep_armed_ = false;
        return std::nullopt;
    }
    const auto due = idle_.back().returned_at + limits_.idle_timeout;
    return std::max<std::chrono::nanoseconds>(due - now, std::chrono::nanoseconds(0)) + kIdleTimerPastDue;
}

void RedisPool::waitSweep(std::shared_ptr<Sweep> sweep, std::shared_ptr<boost::asio::steady_timer> timer) {
    boost::asio::steady_timer& waiting = *timer;
    waiting.async_wait([sweep = std::move(sweep), timer = std::move(timer)](const boost::system::error_code&) {
        std::lock_guard lock(sweep->mutex);
        if (sweep->pool == nullptr) return;
        const std::optional<std::chrono::nanoseconds> next = sweep->pool->sweepIdle();
        if (!next) return;
        timer->expires_after(*next);
        waitSweep(sweep, timer);
    });
}

void RedisPool::armSweep(std::chrono::nanoseconds delay) {
    auto timer = std::make_shared<boost::asio::steady_timer>(IdleTimerExecutor(), delay);
    std::lock_guard lock(sweep_->mutex);
    sweep_->timer = timer;
    waitSweep(sweep_, std::move(timer));
}

std::optional<RedisHandle> RedisPool::takeOrReserve(const boost::asio::any_io_executor& executor) {
    // A strand reports the context of the executor it wraps.
    const void* here = ContextOf(executor);
    const auto now = clock_();
    std::unique_lock lock(mutex_);
    pruneStaleLocked(now, lock);
    while (!idle_.empty()) {
        std::unique_ptr<RedisConnection> idle = takeFrontLocked(here);
        lock.unlock();
        // Looked at outside the lock: it is ours alone now. One the server
        // dropped meanwhile is found before any command is written to it, and
        // one dialled before the primary moved is not used again.
        if (!idle->stale() && (!limits_.idle_check || idle->CheckIdle().ok())) {
            idle->MoveTo(executor);
            return RedisHandle(*this, std::move(idle));
        }
        broken_.fetch_add(1, std::memory_order_relaxed);
        idle->Close();
        idle.reset();
        lock.lock();
        --open_count_;
    }
    if (open_count_ >= limits_.open_limit) {
        lock.unlock();
        exhausted_.fetch_add(1, std::memory_order_relaxed);
        return RedisHandle(base::Error{std::string(kPoolExhaustedText)});
    }
    // Reserve the slot under the lock but dial outside it: concurrent
    // borrowers see the limit at once, and a failed dial gives it back.
    ++open_count_;
    return std::nullopt;
}

boost::asio::awaitable<RedisHandle> RedisPool::dialReserved() {
    // The reserved slot goes back on every way out but success, an exception
    // from the dial included.
    struct Reservation {
        RedisPool& pool;
        bool kept = false;
        ~Reservation() {
            if (kept) return;
            std::lock_guard lock(pool.mutex_);
            --pool.open_count_;
        }
    } reservation{*this};
    dials_.fetch_add(1, std::memory_order_relaxed);
    base::Result<std::unique_ptr<RedisConnection>> dialled = co_await dial_(limits_.dial);
    if (!dialled.ok()) {
        dial_failures_.fetch_add(1, std::memory_order_relaxed);
        co_return RedisHandle(dialled.error());
    }
    reservation.kept = true;
    co_return RedisHandle(*this, std::move(dialled.value()));
}

boost::asio::awaitable<RedisHandle> RedisPool::Borrow() {
    std::optional<RedisHandle> taken = takeOrReserve(co_await boost::asio::this_coro::executor);
    if (taken) co_return std::move(*taken);
    co_return co_await dialReserved();
}

CommandOutcome RedisHandle::BorrowFailure() const {
    const bool exhausted = error().text == kPoolExhaustedText;
    return CommandOutcome{exhausted ? CommandFailure::kExhausted : CommandFailure::kDial, error()};
}

CommandOutcome RedisHandle::RoundTripFailure(base::Error error) const {
    const bool broken = connection_ == nullptr || connection_->broken();
    return CommandOutcome{broken ? CommandFailure::kConnection : CommandFailure::kServer, std::move(error)};
}

boost::asio::awaitable<CommandOutcome> RedisPool::Execute(std::string_view command,
                                                          std::span<const std::string_view> args, Reply& reply) {
    // The borrow is taken here rather than through Borrow(): a command that
    // finds an idle connection costs no coroutine frame of its own.
    std::optional<RedisHandle> taken = takeOrReserve(co_await boost::asio::this_coro::executor);
    if (!taken) taken.emplace(co_await dialReserved());
    RedisHandle& handle = *taken;
    if (!handle.ok()) co_return handle.BorrowFailure();
    const base::Result<const Reply*> received = co_await handle.Execute(command, args);
    if (!received.ok()) co_return handle.RoundTripFailure(received.error());
    // The reply lives in the connection: it is copied out before the handle
    // goes back when this frame ends.
    reply = *received.value();
    co_return CommandOutcome{};
}

void RedisPool::put(std::unique_ptr<RedisConnection> connection) {
    if (connection->broken()) {
        broken_.fetch_add(1, std::memory_order_relaxed);
        connection->Close();
        connection.reset();
        std::lock_guard lock(mutex_);
        --open_count_;
        return;
    }
    const auto now = clock_();
    const void* context = connection->context();
    std::unique_lock lock(mutex_);
    if (spare_.empty()) {
        idle_.emplace_front();
    } else {
        idle_.splice(idle_.begin(), spare_, spare_.begin());
    }
    idle_.front().connection = std::move(connection);
    idle_.front().returned_at = now;
    idle_.front().context = context;
    // Armed once while anything is idle, not per return: the timer re-arms
    // itself for whatever is oldest when it fires.
    const bool arm = !sweep_armed_;
    sweep_armed_ = true;
    if (idle_.size() > limits_.idle_limit) closeOutsideLock(takeBackLocked(), lock);
    lock.unlock();
    if (arm) armSweep(limits_.idle_timeout + kIdleTimerPastDue);
}

}  // namespace models
