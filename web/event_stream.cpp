#include "web/event_stream.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/deadline.hpp"
#include "base/text.hpp"

namespace web {

namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// A comment line: browsers ignore it, and it shows proxies the stream lives.
constexpr std::string_view kHeartbeat = ":\n\n";

EventStream* g_stream = nullptr;

}  // namespace

// One value as written to every watcher: built once, shared by all of them.
struct EventStream::Event {
    std::uint64_t version = 0;
    std::optional<std::int64_t> id;
    std::string data;
    std::string text;  // "id: <value>\ndata: <data>\n\n", or without the id line
};

// A taken-over connection. Only its shard's thread touches it; the
// operations in progress keep it alive, as does its place in the list.
struct EventStream::Watcher : std::enable_shared_from_this<Watcher> {
    explicit Watcher(std::unique_ptr<ByteStream> s)
        : stream(std::move(s)), deadlines(&base::DeadlineService::For(stream->executor())) {}
    ~Watcher() {
        if (watched) deadlines->Unwatch(watch);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    std::unique_ptr<ByteStream> stream;
    base::DeadlineService* deadlines;
    base::DeadlineWatch watch;
    MemoryShare share;
    std::string head;                       // the answer's head until it has gone out
    ByteStream::Pieces pending;             // what a write in progress still sends
    std::shared_ptr<const Event> sending;   // the event a write in progress holds
    std::uint64_t sent_version = 0;         // the last event written or being written
    std::size_t index = 0;                  // place in the shard's list
    bool writing = false;
    bool closed = false;
    bool watched = false;  // the write deadline is linked
};

// The watchers of one I/O context, touched only on its thread except for
// the fan-out flag.
struct EventStream::Shard {
    explicit Shard(net::any_io_executor e) : executor(e), heartbeat(e) {}

    net::any_io_executor executor;
    net::steady_timer heartbeat;
    bool heartbeat_armed = false;
    std::atomic<bool> fan_out_posted{false};
    std::vector<std::shared_ptr<Watcher>> watchers;
    std::shared_ptr<const Event> seen;  // the latest event this thread has fetched
};

// A watcher's reserved place until the connection is handed over.
class EventStream::Admission final : public ConnectionTaker {
public:
    Admission(EventStream& stream, MemoryShare share, std::optional<std::int64_t> last_event_id)
        : stream_(stream), share_(std::move(share)), last_event_id_(last_event_id) {}
    ~Admission() override {
        if (!taken_) stream_.leave();
    }

    using ConnectionTaker::Take;
    void Take(std::unique_ptr<ByteStream> stream, std::string_view head) override {
        taken_ = true;
        stream_.take(std::move(stream), head, std::move(share_), last_event_id_);
    }

private:
    EventStream& stream_;
    MemoryShare share_;
    std::optional<std::int64_t> last_event_id_;
    bool taken_ = false;
};

EventStream::EventStream(StreamLimits limits, StreamReader reader) : limits_(limits), reader_(std::move(reader)) {}

EventStream::~EventStream() = default;

std::shared_ptr<ConnectionTaker> EventStream::Admit(std::optional<std::int64_t> last_event_id,
                                                    StreamRefusal& refusal) {
    refusal = StreamRefusal::kNone;
    if (watchers_.fetch_add(1) >= limits_.max_watchers) {
        watchers_.fetch_sub(1);
        refusal = StreamRefusal::kFull;
        return nullptr;
    }
    MemoryShare share;
    if (!share.Grow(limits_.watcher_memory)) {
        watchers_.fetch_sub(1);
        refusal = StreamRefusal::kNoMemory;
        return nullptr;
    }
    return std::make_shared<Admission>(*this, std::move(share), last_event_id);
}

void EventStream::leave() { watchers_.fetch_sub(1); }

net::awaitable<void> EventStream::Refresh() {
    const net::any_io_executor executor = co_await net::this_coro::executor;
    std::shared_ptr<ReadEnd> read;
    std::uint64_t pushes_before = 0;
    for (;;) {
        std::shared_ptr<ReadEnd> under_way;
        {
            std::lock_guard lock(mutex_);
            if (!polling_) {
                polling_ = true;
                net::co_spawn(executor, poll(limits_.poll_interval), net::detached);
            }
            if (fresh_) co_return;
            if (reading_ == nullptr) {
                read = reading_ = std::make_shared<ReadEnd>();
                pushes_before = pushes_;
                break;
            }
            under_way = reading_;
        }
        // Watchers arriving together (pages reconnecting after a restart)
        // share the one read under way rather than each sending its own,
        // which could take every pooled connection at once. They sleep
        // until it ends, then look again: what it brought is current, or a
        // push made it stale and is current itself, or polling stopped
        // meanwhile and this watcher reads afresh.
        (void)co_await under_way->Wait();
    }
    StreamValue value;
    try {
        value = co_await reader_();
    } catch (...) {
        // Those waiting must not wait for ever: one of them reads instead.
        endRead(read);
        throw;
    }
    publishRead(std::move(value), pushes_before, read);
}

net::awaitable<void> EventStream::poll(std::chrono::nanoseconds interval) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        (void)co_await timer.async_wait(kUseTuple);
        std::uint64_t pushes_before = 0;
        {
            std::lock_guard lock(mutex_);
            // Checked under the lock that Refresh takes, so a watcher that
            // arrives now either sees polling stopped and starts it again, or
            // is counted here and keeps it going.
            if (watchers_.load() == 0) {
                polling_ = false;
                fresh_ = false;
                co_return;
            }
            pushes_before = pushes_;
        }
        StreamValue value = co_await reader_();
        publishRead(std::move(value), pushes_before, nullptr);
    }
}

void EventStream::publishRead(StreamValue value, std::uint64_t pushes_before, const std::shared_ptr<ReadEnd>& read) {
    {
        std::lock_guard lock(mutex_);
        // In the same step as the publication: a watcher that sees the read
        // ended must see what it brought.
        if (read != nullptr && reading_ == read) reading_.reset();
        // A push taken while this read was under way is at least as recent
        // as what the read saw; the next read brings whatever came after.
        if (pushes_ == pushes_before) {
            if (polling_) fresh_ = true;
            publishLocked(std::move(value));
        }
    }
    // Those waiting look again under the lock, so after it.
    if (read != nullptr) read->Set(true);
}

void EventStream::endRead(const std::shared_ptr<ReadEnd>& read) {
    {
        std::lock_guard lock(mutex_);
        if (reading_ == read) reading_.reset();
    }
    read->Set(false);
}

void EventStream::Push(std::int64_t value, std::string data) {
    // The increment's own path pays one load while nobody watches.
    if (watchers_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mutex_);
    if (current_ && current_->id && *current_->id >= value) return;
    // Only a push taken makes a read under way stale: one passed over
    // changes nothing, and must not hold back the read that would show a
    // counter that went down (Redis restarted empty).
    ++pushes_;
    if (polling_) fresh_ = true;
    publishLocked(StreamValue{value, std::move(data)});
}

void EventStream::publishLocked(StreamValue value) {
    if (current_ && current_->id == value.id && current_->data == value.data) return;
    auto event = std::make_shared<Event>();
    event->version = ++version_;
    event->id = value.id;
    event->data = std::move(value.data);
    if (event->id) {
        event->text.append("id: ");
        base::AppendDecimal(event->text, *event->id);
        event->text.push_back('\n');
    }
    event->text.append("data: ").append(event->data).append("\n\n");
    current_ = std::move(event);
    for (const std::unique_ptr<Shard>& shard : shards_) {
        if (shard->fan_out_posted.exchange(true)) continue;  // one pass will see the latest anyway
        Shard* target = shard.get();
        net::post(target->executor, [this, target] { fanOut(*target); });
    }
}

std::shared_ptr<const EventStream::Event> EventStream::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

StreamFigures EventStream::figures() const {
    return StreamFigures{watchers_.load(), events_sent_.load(), dropped_.load()};
}

EventStream::Shard& EventStream::shardFor(ByteStream& stream) {
    const net::any_io_executor executor = stream.executor();
    net::execution_context* context = &net::query(executor, net::execution::context);
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<Shard>& shard : shards_) {
        if (&net::query(shard->executor, net::execution::context) == context) return *shard;
    }
    shards_.push_back(std::make_unique<Shard>(executor));
    return *shards_.back();
}

void EventStream::take(std::unique_ptr<ByteStream> stream, std::string_view head, MemoryShare share,
                       std::optional<std::int64_t> last_event_id) {
    Shard& shard = shardFor(*stream);
    auto watcher = std::make_shared<Watcher>(std::move(stream));
    watcher->share = std::move(share);
    watcher->head.assign(head);
    shard.seen = current();
    // A client that saw the current value before it reconnected needs only
    // what comes next.
    if (last_event_id && shard.seen && shard.seen->id == last_event_id) watcher->sent_version = shard.seen->version;
    watcher->index = shard.watchers.size();
    shard.watchers.push_back(watcher);
    if (!shard.heartbeat_armed) armHeartbeat(shard);
    offer(shard, *watcher, false);
    if (!watcher->closed) awaitReadable(shard, *watcher);
}

void EventStream::fanOut(Shard& shard) {
    shard.fan_out_posted.store(false);
    shard.seen = current();
    // From the back: a watcher closed on the way swaps the last one (already
    // offered) into its place.
    for (std::size_t i = shard.watchers.size(); i-- > 0;) offer(shard, *shard.watchers[i], false);
}

void EventStream::offer(Shard& shard, Watcher& watcher, bool heartbeat) {
    if (watcher.closed || watcher.writing) return;
    const Event* event = shard.seen.get();
    const bool send_event = event != nullptr && watcher.sent_version != event->version;
    ByteStream::Pieces pieces{net::buffer(watcher.head), net::const_buffer(), net::const_buffer()};
    if (send_event) {
        pieces[1] = net::buffer(event->text);
    } else if (heartbeat) {
        pieces[2] = net::buffer(kHeartbeat);
    }
    const std::size_t total = net::buffer_size(pieces);
    if (total == 0) return;

    // Nearly always the whole event fits the socket's buffer at once: no
    // operation, no deadline, nothing held.
    error_code ec;
    const std::size_t written = watcher.stream->TryWrite(pieces, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec.clear();
    } else if (ec) {
        close(shard, watcher, false);
        return;
    }
    if (send_event) watcher.sent_version = event->version;
    if (written == total) {
        if (send_event) events_sent_.fetch_add(1, std::memory_order_relaxed);
        if (!watcher.head.empty()) std::string().swap(watcher.head);
        return;
    }
    std::size_t skip = written;
    for (net::const_buffer& piece : pieces) {
        const std::size_t step = std::min(skip, piece.size());
        piece += step;
        skip -= step;
    }
    if (send_event) watcher.sending = shard.seen;
    watcher.writing = true;
    // The pieces live in the watcher until the write ends: a stream may need
    // them for as long as the write lasts.
    watcher.pending = pieces;
    watcher.deadlines->Watch(watcher.watch, &ByteStream::CancelTarget, watcher.stream.get(),
                             Clock::now() + limits_.write_timeout);
    watcher.watched = true;
    watcher.stream->WriteAll(watcher.pending,
                             [this, &shard, self = watcher.shared_from_this(), send_event](const error_code& wec) {
                                 onWritten(shard, *self, wec, send_event);
                             });
}

void EventStream::onWritten(Shard& shard, Watcher& watcher, const error_code& ec, bool counted) {
    if (watcher.watched) {
        watcher.deadlines->Unwatch(watcher.watch);
        watcher.watched = false;
    }
    watcher.writing = false;
    watcher.sending.reset();
    if (watcher.closed) return;
    if (ec) {
        close(shard, watcher, watcher.watch.expired());
        return;
    }
    if (counted) events_sent_.fetch_add(1, std::memory_order_relaxed);
    if (!watcher.head.empty()) std::string().swap(watcher.head);
    // Whatever came while this write was under way: the latest only.
    offer(shard, watcher, false);
}

void EventStream::awaitReadable(Shard& shard, Watcher& watcher) {
    watcher.stream->DiscardInput([this, &shard, self = watcher.shared_from_this()](const error_code& ec) {
        onInputEnd(shard, *self, ec);
    });
}

// A watcher's client has nothing more to say; whatever it sends is passed
// over, and its end of the connection ends the watcher.
void EventStream::onInputEnd(Shard& shard, Watcher& watcher, const error_code& ec) {
    if (watcher.closed) return;
    // Cancelled by the write deadline: the write's own end reports it,
    // unless this runs first.
    close(shard, watcher, ec == net::error::operation_aborted && watcher.watch.expired());
}

void EventStream::close(Shard& shard, Watcher& watcher, bool dropped) {
    watcher.closed = true;
    watcher.stream->Close();
    watcher.share.Release();
    if (dropped) dropped_.fetch_add(1, std::memory_order_relaxed);
    watchers_.fetch_sub(1);
    // Last: this may let go of the watcher itself.
    const std::size_t index = watcher.index;
    if (index + 1 != shard.watchers.size()) {
        shard.watchers[index] = std::move(shard.watchers.back());
        shard.watchers[index]->index = index;
    }
    shard.watchers.pop_back();
}

void EventStream::SendOff(std::chrono::milliseconds retry) {
    const auto farewell = std::make_shared<const std::string>("retry: " + std::to_string(retry.count()) + "\n\n");
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<Shard>& shard : shards_) {
        net::post(shard->executor, [this, shard = shard.get(), farewell] { sendOff(*shard, *farewell); });
    }
}

// Best effort and never waiting: a watcher whose last write is still under
// way, or whose socket buffer is full, is closed without the field, and its
// client comes back after its own default delay.
void EventStream::sendOff(Shard& shard, const std::string& farewell) {
    for (std::size_t i = shard.watchers.size(); i-- > 0;) {
        Watcher& watcher = *shard.watchers[i];
        if (watcher.closed) continue;
        if (!watcher.writing && watcher.head.empty()) {
            error_code ignored;
            (void)watcher.stream->TryWrite(ByteStream::Pieces{net::buffer(farewell), net::const_buffer(),
                                                              net::const_buffer()},
                                           ignored);
            watcher.stream->ShutdownSend();
        }
        close(shard, watcher, false);
    }
}

void EventStream::armHeartbeat(Shard& shard) {
    shard.heartbeat_armed = true;
    shard.heartbeat.expires_after(limits_.heartbeat_interval);
    shard.heartbeat.async_wait([this, &shard](const error_code& ec) {
        if (ec) {
            shard.heartbeat_armed = false;
            return;
        }
        for (std::size_t i = shard.watchers.size(); i-- > 0;) offer(shard, *shard.watchers[i], true);
        if (shard.watchers.empty()) {
            shard.heartbeat_armed = false;
        } else {
            armHeartbeat(shard);
        }
    });
}

void InstallProcessStream(EventStream* stream) { g_stream = stream; }
EventStream* ProcessStream() { return g_stream; }

}  // namespace web
