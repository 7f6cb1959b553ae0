#include "models/pipeline.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.hpp"
#include "models/connection.hpp"
#include "models/idle_timer.hpp"

namespace models {

namespace net = boost::asio;

struct RedisPipeline::Shared {
    Shared(DialRoutine d, Clock c, Limits l, std::uint64_t i)
        : dial(std::move(d)), clock(std::move(c)), limits(l), id(i) {}

    const DialRoutine dial;
    const Clock clock;
    const Limits limits;
    const std::uint64_t id;  // tells lanes of different pipelines apart; never reused

    // Relaxed throughout: the limit needs only an exact count, the figures
    // only a recent one.
    std::atomic<int> in_flight{0};
    std::atomic<int> open{0};  // connections open or being dialled
    std::atomic<int> busy{0};  // of those, the ones with a command waiting
    std::atomic<std::uint64_t> dials{0};
    std::atomic<std::uint64_t> dial_failures{0};
    std::atomic<std::uint64_t> exhausted{0};
    std::atomic<std::uint64_t> broken{0};
    std::atomic<std::uint64_t> stale_pruned{0};

    // Every lane made for this pipeline, so that they go with it: each is
    // told on its own context. Touched only when a lane is made and when the
    // pipeline goes.
    std::mutex lanes_mutex;
    std::vector<std::pair<net::any_io_executor, std::weak_ptr<void>>> lanes;
};

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
using DeadlineClock = base::DeadlineService::Clock;
using Handler = net::any_completion_handler<void(CommandOutcome)>;

std::atomic<std::uint64_t> g_next_id{1};

// A command waiting for its reply.
struct Waiter {
    Handler handler;
    Reply* reply = nullptr;  // the caller's, in its suspended frame
    DeadlineClock::time_point due = DeadlineClock::time_point::max();  // set once written
};

// One connection's life. Its writer and reader hold it while they are
// suspended, so that a connection failed (and replaced) meanwhile stays
// valid until they wake up and see it is no longer the lane's.
struct Link {
    std::shared_ptr<RedisConnection> connection;  // null while being dialled
    std::string sending;                          // the batch being written
    bool writing = false;
    bool reading = false;
};

// The connection of one context and the commands waiting on it, in the
// order they were issued: written ones first, then the batch being
// written, then the batch still gathering.
class LaneService;

class Lane : public std::enable_shared_from_this<Lane> {
public:
    Lane(std::shared_ptr<RedisPipeline::Shared> shared, net::any_io_executor executor, LaneService& service)
        : shared_(std::move(shared)),
          executor_(std::move(executor)),
          service_(service),
          idle_timer_(IdleTimerExecutor()) {}
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    std::uint64_t id() const { return shared_->id; }

    void Submit(std::string_view command, std::span<const std::string_view> args, Reply& reply, Handler handler) {
        checkThread();
        (void)closeIfStale();
        // A command in the batch without its waiter would hand every later
        // reply to the wrong command, so either both go in or neither; the
        // handler is taken only once nothing can fail.
        queue_.emplace_back();
        const std::size_t mark = batch_.size();
        try {
            AppendCommand(batch_, command, args);
        } catch (...) {
            batch_.resize(mark);
            queue_.pop_back();
            throw;
        }
        // Swapped, not assigned: this Asio's move assignment wraps the handler
        // in itself instead of taking it over.
        queue_.back().handler.swap(handler);
        queue_.back().reply = &reply;
        if (queue_.size() == 1) shared_->busy.fetch_add(1, kRelaxed);
        ++unsent_;
        if (!link_) {
            startDial();
        } else if (link_->connection && !link_->writing && !flush_posted_) {
            // Whatever else this turn of the event loop issues joins the batch.
            flush_posted_ = true;
            net::post(executor_, [this] {
                flush_posted_ = false;
                flush();
            });
        }
    }

    // The context is going away: its handlers are destroyed, not run.
    void Shutdown() {
        shared_->in_flight.fetch_sub(static_cast<int>(queue_.size()), kRelaxed);
        if (!queue_.empty()) shared_->busy.fetch_sub(1, kRelaxed);
        queue_.clear();
        if (link_) closeLink();
    }

    // The pipeline is gone, so no command waits here: the connection closes
    // and the lane leaves its context. On the lane's own thread.
    void Retire();

private:
    std::size_t written() const { return queue_.size() - unsent_ - sending_; }

    // Nothing here takes a lock: that is only sound while one thread runs
    // the context, as each I/O thread runs its own.
    void checkThread() {
#ifndef NDEBUG
        const std::thread::id here = std::this_thread::get_id();
        if (owner_ == std::thread::id{}) owner_ = here;
        assert(owner_ == here && "a pipelined lane's context is run by more than one thread");
#endif
    }

    void startDial() {
        link_ = std::make_shared<Link>();
        shared_->open.fetch_add(1, kRelaxed);
        shared_->dials.fetch_add(1, kRelaxed);
        net::co_spawn(executor_, dial(link_), [](const std::exception_ptr&) {});
    }

    net::awaitable<void> dial(std::shared_ptr<Link> link) {
        std::optional<base::Error> failure;
        try {
            base::Result<std::unique_ptr<RedisConnection>> dialled = co_await shared_->dial(shared_->limits.dial);
            if (dialled.ok()) {
                if (link != link_) co_return;
                link->connection = std::move(dialled.value());
                last_used_ = shared_->clock();
                flush();
                co_return;
            }
            failure = dialled.error();
        } catch (const std::exception&) {
            failure = base::Error{"connection abandoned"};
        }
        if (link != link_) co_return;
        shared_->dial_failures.fetch_add(1, kRelaxed);
        shared_->open.fetch_sub(1, kRelaxed);
        link_.reset();
        failAll(*failure, CommandFailure::kDial);
    }

    void flush() {
        Link* link = link_.get();
        if (link == nullptr || !link->connection || link->writing || unsent_ == 0) return;
        checkThread();
        // Nothing in flight: nothing of this connection has been looked at
        // since its last reply, so the server may have closed it meanwhile,
        // or the primary may have moved since it was dialled.
        if (written() == 0 && !link->reading &&
            (link->connection->stale() || (shared_->limits.idle_check && !link->connection->CheckIdle().ok()))) {
            shared_->broken.fetch_add(1, kRelaxed);
            closeLink();
            startDial();  // the batch waits for the fresh connection
            return;
        }
        link->sending.swap(batch_);
        batch_.clear();
        sending_ = unsent_;
        unsent_ = 0;
        std::size_t sent = 0;
        if (const base::Status status = link->connection->TrySend(link->sending, sent); !status.ok()) {
            failLink(status.error());
            return;
        }
        if (sent < link->sending.size()) {
            link->writing = true;
            net::co_spawn(executor_, writeRest(link_, sent), [](const std::exception_ptr&) {});
            return;
        }
        onWritten();
    }

    net::awaitable<void> writeRest(std::shared_ptr<Link> link, std::size_t sent) {
        const base::Status status = co_await link->connection->SendRest(link->sending, sent);
        link->writing = false;
        if (link != link_) co_return;
        if (!status.ok()) {
            failLink(status.error());
            co_return;
        }
        onWritten();
    }

    void onWritten() {
        // Each reply is due within the I/O time-out of the write that carried it.
        const DeadlineClock::time_point due = DeadlineClock::now() + link_->connection->io_timeout();
        const std::size_t first = written();
        for (std::size_t i = first; i < first + sending_; ++i) queue_[i].due = due;
        sending_ = 0;
        link_->sending.clear();
        if (!link_->reading) {
            link_->reading = true;
            net::co_spawn(executor_, read(link_), [](const std::exception_ptr&) {});
        }
        // Commands issued while a slow write went on follow it at once.
        if (unsent_ > 0) flush();
    }

    net::awaitable<void> read(std::shared_ptr<Link> link) {
        RedisConnection& connection = *link->connection;
        // A reader starts between replies (the dial's own, at first).
        connection.StartReply();
        try {
            while (link == link_ && written() > 0) {
                const ReplyParser::Status parsed = connection.ParseBuffered();
                if (parsed == ReplyParser::Status::kDone) {
                    deliverFront(connection.reply());
                    connection.StartReply();
                    continue;
                }
                if (parsed == ReplyParser::Status::kFailed) {
                    failLink(connection.parse_error());
                    break;
                }
                const base::Status received = co_await connection.ReceiveMore(queue_.front().due);
                if (link != link_) break;
                if (!received.ok()) {
                    failLink(received.error());
                    break;
                }
            }
            // Bytes that no written command waits for would be taken as the
            // reply of the next one written, whether or not commands are
            // queued behind them. While a batch is still being written its
            // first commands may already be answered: the reader started
            // after that write takes those bytes.
            if (link == link_ && written() == 0 && sending_ == 0 && connection.buffered()) {
                failLink(base::Error{std::string(kUnexpectedDataText)});
            }
        } catch (const std::exception&) {
            // Out of memory halfway through a reply: the rest on the wire
            // would be read as the next command's reply.
            if (link == link_) failLink(base::Error{"connection abandoned"});
        }
        link->reading = false;
    }

    void deliverFront(const Reply& reply) {
        checkThread();
        CommandOutcome outcome;
        if (reply.kind == ReplyKind::kError) {
            outcome = CommandOutcome{CommandFailure::kServer, base::Error{reply.text}};
        } else {
            // Copied while the waiter is still queued: should the copy run
            // out of memory, the connection fails and the waiter with it.
            *queue_.front().reply = reply;
        }
        Waiter waiter = std::move(queue_.front());
        queue_.pop_front();
        if (queue_.empty()) shared_->busy.fetch_sub(1, kRelaxed);
        last_used_ = shared_->clock();
        // Armed once, not per command: it re-arms itself while the
        // connection is in use.
        if (!idle_timer_armed_) armIdleTimer(shared_->limits.idle_timeout + kIdleTimerPastDue);
        complete(std::move(waiter), std::move(outcome));
    }

    // The one rule for a connection that sat unused past the idle timeout,
    // at the next command and at the idle timer alike: it is closed and
    // counted. The clock is read only when there is such a connection.
    bool closeIfStale() {
        if (!link_ || !link_->connection || !queue_.empty() ||
            !(last_used_ + shared_->limits.idle_timeout < shared_->clock())) {
            return false;
        }
        shared_->stale_pruned.fetch_add(1, kRelaxed);
        closeLink();
        return true;
    }

    // Closes the connection once it has sat unused past the idle timeout,
    // as the next command would (the same rule, the same figure), so that
    // it does not wait for one. The timer runs on the idle timers' thread
    // and only tells the lane, on the lane's own context.
    void armIdleTimer(std::chrono::nanoseconds delay) {
        idle_timer_armed_ = true;
        idle_timer_.expires_after(delay);
        idle_timer_.async_wait([lane = weak_from_this(), executor = executor_](const boost::system::error_code& ec) {
            if (ec || lane.expired()) return;  // retired, or gone with its context
            net::post(executor, [lane] {
                if (const std::shared_ptr<Lane> alive = lane.lock()) alive->onIdleTimer();
            });
        });
    }

    void onIdleTimer() {
        idle_timer_armed_ = false;
        if (!link_ || !link_->connection) return;  // nothing open, or a dial the next command made
        if (closeIfStale()) return;
        const auto now = shared_->clock();
        const auto due = last_used_ + shared_->limits.idle_timeout;
        armIdleTimer(queue_.empty() ? std::max<std::chrono::nanoseconds>(due - now, {}) + kIdleTimerPastDue
                                    : shared_->limits.idle_timeout + kIdleTimerPastDue);
    }

    // Resumes the command's coroutine on its own executor: at once when that
    // is this thread's context (a strand may queue it). Every caller has put
    // the lane in order first, because the coroutine may issue its next
    // command before this returns.
    void complete(Waiter waiter, CommandOutcome outcome) {
        shared_->in_flight.fetch_sub(1, kRelaxed);
        const net::any_completion_executor executor = net::get_associated_executor(waiter.handler);
        executor.execute([handler = std::move(waiter.handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
        });
    }

    void failAll(const base::Error& error, CommandFailure failure) { failFront(queue_.size(), error, failure); }

    // The first `count` commands waiting (oldest first) fail with `error`.
    // The lane is put in order before any of them resumes, because a resumed
    // coroutine may issue its next command at once.
    void failFront(std::size_t count, const base::Error& error, CommandFailure failure) {
        std::deque<Waiter> failing;
        if (count == queue_.size()) {
            failing.swap(queue_);
            batch_.clear();
            unsent_ = 0;
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                failing.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        sending_ = 0;
        if (!failing.empty() && queue_.empty()) shared_->busy.fetch_sub(1, kRelaxed);
        for (Waiter& waiter : failing) complete(std::move(waiter), CommandOutcome{failure, error});
    }

    // Every command waiting on the connection fails with `error`; with the
    // idle check on, those not yet written never reached Redis and wait for
    // a fresh connection instead.
    void failLink(const base::Error& error) {
        shared_->broken.fetch_add(1, kRelaxed);
        link_->connection->MarkBroken(error);
        closeLink();
        const std::size_t kept = shared_->limits.idle_check ? unsent_ : 0;
        if (kept > 0) startDial();
        failFront(queue_.size() - kept, error, CommandFailure::kConnection);
    }

    void closeLink() {
        if (link_->connection) link_->connection->Close();
        link_.reset();
        shared_->open.fetch_sub(1, kRelaxed);
    }

    const std::shared_ptr<RedisPipeline::Shared> shared_;
    const net::any_io_executor executor_;
    LaneService& service_;
    net::steady_timer idle_timer_;
    bool idle_timer_armed_ = false;
    std::shared_ptr<Link> link_;  // null: no connection
    std::deque<Waiter> queue_;
    std::size_t sending_ = 0;  // commands in link_->sending
    std::size_t unsent_ = 0;   // commands in batch_
    std::string batch_;
    bool flush_posted_ = false;
    std::chrono::steady_clock::time_point last_used_{};
#ifndef NDEBUG
    std::thread::id owner_{};  // the one thread running executor_'s context
#endif
};

// The lanes of one context, one per pipeline; they live and die with it,
// or go earlier with their pipeline. Touched only by the context's thread
// (and by its shutdown).
class LaneService final : public net::execution_context::service {
public:
    using key_type = LaneService;
    static net::execution_context::id id;

    explicit LaneService(net::execution_context& context) : net::execution_context::service(context) {}

    std::shared_ptr<Lane> For(const std::shared_ptr<RedisPipeline::Shared>& shared,
                              const net::any_io_executor& executor) {
        std::shared_ptr<Lane>& lane = lanes_[shared->id];
        if (!lane) {
            lane = std::make_shared<Lane>(shared, executor, *this);
            std::lock_guard lock(shared->lanes_mutex);
            shared->lanes.emplace_back(executor, lane);
        }
        return lane;
    }

    void Remove(std::uint64_t pipeline) { lanes_.erase(pipeline); }

private:
    void shutdown() override {
        for (const auto& [pipeline, lane] : lanes_) lane->Shutdown();
    }

    std::unordered_map<std::uint64_t, std::shared_ptr<Lane>> lanes_;
};

net::execution_context::id LaneService::id;

// Each thread's lanes by pipeline, so that a command finds its lane without
// the context's service registry (a lock) or a scan. The context is part of
// the key because a thread may run more than one; a lane that went (with
// its pipeline or its context) no longer locks.
struct CachedLane {
    const void* context = nullptr;
    std::weak_ptr<Lane> lane;
};
thread_local std::unordered_map<std::uint64_t, CachedLane> t_lanes;

void Lane::Retire() {
    idle_timer_.cancel();
    if (link_) closeLink();
    t_lanes.erase(id());
    service_.Remove(id());  // the caller holds this lane until it returns
}

// The calling context's lane of `shared`.
Lane& laneFor(const std::shared_ptr<RedisPipeline::Shared>& shared, const net::any_io_executor& executor) {
    const void* context = ContextOf(executor);
    CachedLane& cached = t_lanes[shared->id];
    if (cached.context == context) {
        // Only this thread runs the context, and only it retires the lane, so
        // the lane stays while the caller submits to it.
        if (const std::shared_ptr<Lane> lane = cached.lane.lock()) return *lane;
    }
    // The connection's I/O completes on the context itself, not behind
    // whatever strand the command runs on.
    std::shared_ptr<Lane> lane = net::use_service<LaneService>(net::query(executor, net::execution::context))
                                     .For(shared, ConnectionExecutor(executor));
    cached = CachedLane{context, lane};
    return *lane;
}

// A command's place within the in-flight limit: given back on every way out
// until the lane has taken the command, which gives it back when it ends.
struct InFlightSlot {
    RedisPipeline::Shared& shared;
    bool handed_over = false;
    ~InFlightSlot() {
        if (!handed_over) shared.in_flight.fetch_sub(1, kRelaxed);
    }
};

}  // namespace

RedisPipeline::RedisPipeline(DialRoutine dial, Clock clock, Limits limits)
    : shared_(std::make_shared<Shared>(std::move(dial), std::move(clock), limits, g_next_id.fetch_add(1))) {}

RedisPipeline::~RedisPipeline() {
    // Nothing runs on this pipeline any more: each lane closes its connection
    // and leaves its context, on that context's thread.
    std::lock_guard lock(shared_->lanes_mutex);
    for (const auto& [executor, lane] : shared_->lanes) {
        if (lane.expired()) continue;  // its context ended
        net::post(executor, [lane = std::static_pointer_cast<Lane>(lane.lock())] {
            if (lane) lane->Retire();
        });
    }
}

net::awaitable<CommandOutcome> RedisPipeline::Execute(std::string_view command,
                                                       std::span<const std::string_view> args, Reply& reply) {
    Shared& shared = *shared_;
    if (shared.in_flight.fetch_add(1, kRelaxed) >= shared.limits.in_flight_limit) {
        shared.in_flight.fetch_sub(1, kRelaxed);
        shared.exhausted.fetch_add(1, kRelaxed);
        co_return CommandOutcome{CommandFailure::kExhausted, base::Error{std::string(kPoolExhaustedText)}};
    }
    InFlightSlot slot{shared};
    Lane& lane = laneFor(shared_, co_await net::this_coro::executor);
    co_return co_await net::async_initiate<decltype(net::use_awaitable), void(CommandOutcome)>(
        [&lane, &slot, command, args, &reply](auto handler) {
            lane.Submit(command, args, reply, Handler(std::move(handler)));
            slot.handed_over = true;
        },
        net::use_awaitable);
}

ClientFigures RedisPipeline::figures() const {
    ClientFigures figures;
    const int open = shared_->open.load(kRelaxed);
    const int busy = shared_->busy.load(kRelaxed);
    figures.open = open;
    figures.idle = open > busy ? static_cast<std::size_t>(open - busy) : 0;
    figures.dials = shared_->dials.load(kRelaxed);
    figures.dial_failures = shared_->dial_failures.load(kRelaxed);
    figures.exhausted = shared_->exhausted.load(kRelaxed);
    figures.broken = shared_->broken.load(kRelaxed);
    figures.stale_pruned = shared_->stale_pruned.load(kRelaxed);
    return figures;
}

int RedisPipeline::in_flight() const { return shared_->in_flight.load(kRelaxed); }

}  // namespace models
