// The live count: clients that keep a stream of Server-Sent Events open
// (watchers) are told each new value of the counter. A watcher is a taken-over
// connection on the I/O thread that accepted it; each thread keeps its own
// watchers and writes to them itself, so telling ten thousand watchers costs
// each thread one pass over its own and no lock per watcher.
//
// Where values come from: the instance that increments the counter pushes the
// value it got at once (Push), and while this process has at least one
// watcher it reads the counter through the reader every poll interval, which
// brings in what other instances did and corrects anything a push got wrong
// or a lost connection missed. Without watchers nothing is read at all.
//
// Values are coalesced per watcher: a watcher whose write is still in
// progress is skipped, and once the write ends it gets the latest value
// only, never the ones in between. A write that cannot finish within the
// write time-out drops the watcher. A comment line goes to every idle watcher
// each heartbeat interval, so proxies and browsers keep quiet streams open.
//
// Thread safety: Admit, Refresh and Push from any thread; Take on the thread
// of the stream's context. The stream must outlive every context that runs
// its watchers' I/O, or those contexts must be stopped before it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/shared_outcome.hpp"
#include "web/http/handler.hpp"

namespace web {

struct StreamLimits {
    std::int64_t max_watchers = 10000;
    std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(100);
    std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(15);
    std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
    // What each watcher draws from the request memory budget while it is
    // open: about what it costs in this process (its socket's state, its
    // place in its thread's list, its read wait), so that watchers cannot
    // take memory the budget has promised to requests.
    std::size_t watcher_memory = 1024;
};

// One observation of the counter, as watchers are told it.
struct StreamValue {
    std::optional<std::int64_t> id;  // the counter's value; none when it could not be read
    std::string data;                // the event's data: one line, no line feed
};

// Reads the counter now. Called for polls and for a first watcher's first value.
using StreamReader = std::function<boost::asio::awaitable<StreamValue>()>;

struct StreamFigures {
    std::int64_t watchers = 0;       // open now, with those being admitted
    std::uint64_t events_sent = 0;   // value events written whole (heartbeats not counted)
    std::uint64_t dropped = 0;       // watchers closed because a write outlasted the write time-out
};

enum class StreamRefusal {
    kNone,
    kFull,      // max_watchers are open
    kNoMemory,  // the request memory budget has no room for another watcher
};

class EventStream {
public:
    EventStream(StreamLimits limits, StreamReader reader);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // A place for one more watcher, to be handed the connection once its
    // request is answered; nullptr, with the reason, when there is none.
    // `last_event_id` is the id the client saw last: its first value is
    // skipped when it is still the current one.
    std::shared_ptr<ConnectionTaker> Admit(std::optional<std::int64_t> last_event_id, StreamRefusal& refusal);

    // Makes sure the value new watchers are given is current: once polling
    // runs it is; otherwise (nobody was watching) the counter is read now.
    // Starts polling when it does not run. Watchers that arrive while
    // another's read is under way wait for that read rather than each
    // reading, and cost nothing while they wait.
    boost::asio::awaitable<void> Refresh();

    // A value just answered by Redis (an increment's), known to be current
    // when it was read. Ignored while nobody watches, and when it is below the
    // value watchers were last told: increments answered at the same moment
    // may arrive out of order, and only the highest is current.
    void Push(std::int64_t value, std::string data);
    // Whether anyone watches now: callers skip building a push without.
    bool watched() const { return watchers_.load(std::memory_order_relaxed) > 0; }

    StreamFigures figures() const;

    // The server is stopping: every watcher is told to come back after
    // `retry` (the stream's "retry:" field), which the next process, or
    // another instance behind the proxy, will serve, and is closed.
    void SendOff(std::chrono::milliseconds retry);

private:
    struct Event;
    struct Shard;
    struct Watcher;
    class Admission;

    void take(std::unique_ptr<ByteStream> stream, std::string_view head, MemoryShare share,
              std::optional<std::int64_t> last_event_id);
    void leave();
    Shard& shardFor(ByteStream& stream);
    boost::asio::awaitable<void> poll(std::chrono::nanoseconds interval);
    void publishLocked(StreamValue value);
    // The end of a new watcher's read, which watchers arriving meanwhile await.
    using ReadEnd = base::SharedOutcome<bool>;

    void publishRead(StreamValue value, std::uint64_t pushes_before, const std::shared_ptr<ReadEnd>& read);
    void endRead(const std::shared_ptr<ReadEnd>& read);
    std::shared_ptr<const Event> current() const;

    // Runs on the shard's thread.
    void fanOut(Shard& shard);
    void offer(Shard& shard, Watcher& watcher, bool heartbeat);
    void onWritten(Shard& shard, Watcher& watcher, const boost::system::error_code& ec, bool counted);
    void awaitReadable(Shard& shard, Watcher& watcher);
    void onInputEnd(Shard& shard, Watcher& watcher, const boost::system::error_code& ec);
    void close(Shard& shard, Watcher& watcher, bool dropped);
    void sendOff(Shard& shard, const std::string& farewell);
    void armHeartbeat(Shard& shard);

    const StreamLimits limits_;
    const StreamReader reader_;

    std::atomic<std::int64_t> watchers_{0};
    std::atomic<std::uint64_t> events_sent_{0};
    std::atomic<std::uint64_t> dropped_{0};

    mutable std::mutex mutex_;  // guards everything below
    std::shared_ptr<const Event> current_;
    std::uint64_t version_ = 0;  // of current_; 0 before the first value
    std::uint64_t pushes_ = 0;   // pushes taken: a read that began before one is stale
    bool polling_ = false;
    // A new watcher's read while it is under way; set when it ends, in the
    // same step as it is cleared here.
    std::shared_ptr<ReadEnd> reading_;
    // current_ was read or pushed since polling began, so it is what
    // polling keeps up to date; false while polling does not run.
    bool fresh_ = false;
    std::vector<std::unique_ptr<Shard>> shards_;  // one per context with watchers; only ever grows
};

// The process's stream, installed once at start-up when EnableStream is on;
// nullptr when it is off.
void InstallProcessStream(EventStream* stream);
EventStream* ProcessStream();

}  // namespace web
