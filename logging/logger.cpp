/*
 * Builds each log line in a per-thread buffer and passes it to dispatch, which either writes the
 * sinks on the calling thread or copies the line into a ring that one draining thread empties.
 * Three locks divide the state: admin_lock orders configuration changes, sinks_lock guards the
 * sink list against writers, and queue_lock guards the ring and the flush counters. Flushing works
 * by numbered requests that the draining thread answers once enough lines are written. SetAsync
 * moves a logger from the first mode to the second, and there is no way back until the logger is
 * destroyed. The free functions at the end forward to one process-wide logger.
 */
#include "logging/logger.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/text.hpp"
#include "logging/console_sink.hpp"
#include "logging/file_sink.hpp"
#include "logging/format.hpp"

namespace logging {
namespace {

// Indexed by the level number, so the order must follow Level and there must be kThreshold + 1
// entries.
constexpr std::string_view kTags[] = {"[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] "};
constexpr int kThreshold = 7;
constexpr std::size_t kDefaultCapacity = 1000;
// Room for a typical line, so queue entries rarely grow after start-up.
constexpr std::size_t kEntryReserve = 256;

// A vector rather than a map, because SinkKinds reports the kinds in registration order.
struct Registry {
    std::mutex lock;
    std::vector<std::pair<std::string, SinkFactory>> kinds;
};

Registry& registry() {
    // Never destroyed: sinks may be made while other threads still run at exit.
    static Registry* const kinds = [] {
        auto* made = new Registry;
        made->kinds.emplace_back("console", [] { return std::make_unique<ConsoleSink>(); });
        made->kinds.emplace_back("file", [] { return std::make_unique<FileSink>(); });
        made->kinds.emplace_back("stderr", [] { return std::make_unique<ConsoleSink>(ConsoleSink::ForJournal()); });
        return made;
    }();
    return *kinds;
}

// Returns null for an unknown kind. The factory runs while the registry lock is held, so it must
// not call RegisterSinkKind or SinkKinds, which take the same non-recursive mutex.
std::unique_ptr<Sink> makeSink(std::string_view kind) {
    Registry& known = registry();
    std::lock_guard<std::mutex> hold(known.lock);
    for (const auto& [name, factory] : known.kinds) {
        if (name == kind) return factory();
    }
    return nullptr;
}

}  // namespace

TimePoint SystemNow() { return std::chrono::system_clock::now(); }

void RegisterSinkKind(std::string kind, SinkFactory factory) {
    Registry& known = registry();
    std::lock_guard<std::mutex> hold(known.lock);
    // A known kind gets its factory replaced in place and keeps its position; sinks already made
    // by the old factory are not touched.
    for (auto& [name, made] : known.kinds) {
        if (name == kind) {
            made = std::move(factory);
            return;
        }
    }
    known.kinds.emplace_back(std::move(kind), std::move(factory));
}

std::vector<std::string> SinkKinds() {
    Registry& known = registry();
    std::lock_guard<std::mutex> hold(known.lock);
    std::vector<std::string> names;
    for (const auto& [name, factory] : known.kinds) names.push_back(name);
    return names;
}

// The state behind Logger. The draining thread holds a plain pointer to it, so it must outlive
// that thread; the Logger destructor joins before impl_ is released.
struct Logger::Impl {
    struct Entry {
        int level = 0;
        TimePoint when{};
        std::string text;
    };
    struct NamedSink {
        std::string name;
        std::unique_ptr<Sink> sink;
    };

    explicit Impl(Clock clock_in) : clock(std::move(clock_in)) {}

    void dispatch(int level, TimePoint when, std::string_view text);
    void writeSinks(TimePoint when, std::string_view text, int level);
    void flushSinks();
    void drain();
    bool waitFlushed(const std::chrono::milliseconds* timeout);

    // Called by the logging threads without a lock, so an injected clock must tolerate concurrent
    // calls.
    const Clock clock;
    std::atomic<bool> file_line{false};
    std::atomic<int> depth{2};
    std::atomic<bool> async{false};

    // Serialises adding, removing and resetting sinks and the switch to
    // asynchronous mode. The sink list itself changes only under the
    // exclusive side of sinks_lock, which writers hold shared.
    std::mutex admin_lock;
    // Read and written under admin_lock; once true it is never set back, not even by Reset.
    bool initialised = false;
    mutable std::shared_mutex sinks_lock;
    std::vector<NamedSink> sinks;

    // The queue: a ring of entries whose text buffers are reused. Callers
    // copy their finished text into the next free slot; the draining thread
    // swaps the slot's buffer with its own, so buffers circulate and no line
    // allocates once they have grown to size.
    std::mutex queue_lock;
    std::condition_variable has_work;   // draining thread: entries, a flush request or stop
    std::condition_variable has_room;   // callers facing a full queue
    std::condition_variable flushed;    // callers of Flush
    // Changes only in SetAsync before the draining thread starts. It is never 0, which the modulo
    // arithmetic on the ring needs.
    std::size_t capacity = kDefaultCapacity;
    std::vector<Entry> ring;
    // Index of the oldest waiting entry; the waiting entries are the count slots from here on,
    // wrapping at capacity.
    std::size_t head = 0;
    std::size_t count = 0;
    // enqueued - written == count whenever the draining thread is between entries.
    std::uint64_t enqueued = 0;
    // Advances only after the sinks have been given the entry, so a flush cannot overtake a line
    // still being written. Unlike lines_written, it leaves out lines written directly by their
    // callers.
    std::uint64_t written = 0;
    // The number of the latest flush request. A caller of Flush keeps its own number and waits
    // until flush_done reaches it.
    std::uint64_t flush_requested = 0;
    std::uint64_t flush_done = 0;
    std::uint64_t flush_target = 0;  // what must be written before the pending flush
    bool stop = false;
    std::atomic<std::uint64_t> lines_written{0};
    std::thread drainer;
    // Lets dispatch and waitFlushed recognise calls that a sink makes from the draining thread. It
    // is read only after async was seen true, and SetAsync stores it before setting async.
    std::thread::id drainer_id;
};

namespace {

// How deep this thread is inside sink calls. A sink that logs or flushes from
// its own Write must not take the list lock a second time.
thread_local int t_sink_depth = 0;

// Holds the sink list shared for the length of a scope, taking the lock only at the outermost
// level of a thread. Locking a shared_mutex again on the same thread is undefined, and in practice
// could hang behind a waiting AddSink or RemoveSink.
class SinkListHold {
public:
    // Whether to lock is decided before the depth is raised, and remembered, so that the
    // destructor releases exactly what this object took.
    explicit SinkListHold(std::shared_mutex& lock) : lock_(lock), taken_(t_sink_depth == 0) {
        if (taken_) lock_.lock_shared();
        ++t_sink_depth;
    }
    ~SinkListHold() {
        --t_sink_depth;
        if (taken_) lock_.unlock_shared();
    }
    SinkListHold(const SinkListHold&) = delete;
    SinkListHold& operator=(const SinkListHold&) = delete;

private:
    std::shared_mutex& lock_;
    bool taken_;
};

}  // namespace

void Logger::Impl::writeSinks(TimePoint when, std::string_view text, int level) {
    // Counts a line once, however many sinks there are and even if the list is empty.
    lines_written.fetch_add(1, std::memory_order_relaxed);
    SinkListHold hold(sinks_lock);
    for (const NamedSink& named : sinks) {
        const base::Status st = named.sink->Write(when, text, level);
        // A failing sink does not keep the line from the sinks after it. The error goes straight
        // to standard error, since logging it would lead back to the same sink.
        if (!st.ok()) {
            WriteToStderr("unable to WriteMsg to adapter:" + named.name + ",error:" + st.error().text + "\n");
        }
    }
}

void Logger::Impl::flushSinks() {
    SinkListHold hold(sinks_lock);
    for (const NamedSink& named : sinks) named.sink->Flush();
}

void Logger::Impl::dispatch(int level, TimePoint when, std::string_view text) {
    // Before asynchronous mode, and for anything a sink itself might log from
    // the draining thread (which must never wait on its own queue).
    if (!async.load(std::memory_order_acquire) || std::this_thread::get_id() == drainer_id) {
        writeSinks(when, text, level);
        return;
    }
    {
        std::unique_lock<std::mutex> hold(queue_lock);
        has_room.wait(hold, [this] { return count < capacity; });
        // The first free slot after the waiting entries: with capacity 1000, head 998 and count 5,
        // the entries fill 998, 999, 0, 1 and 2, and this one goes to 3.
        Entry& slot = ring[(head + count) % capacity];
        slot.level = level;
        slot.when = when;
        // Copies the text, because the caller's view points into a buffer that its next line
        // overwrites.
        slot.text.assign(text);
        ++count;
        ++enqueued;
    }
    has_work.notify_one();
}

// The body of the draining thread. It holds queue_lock except while it calls sinks, so callers can
// keep queueing during a slow write.
void Logger::Impl::drain() {
    Entry taken;
    taken.text.reserve(kEntryReserve);
    std::unique_lock<std::mutex> hold(queue_lock);
    for (;;) {
        has_work.wait(hold, [this] { return count > 0 || flush_done < flush_requested || stop; });
        // Checked before the next entry is taken, so a flush does not wait for lines queued after
        // it. With written at 40 and a target of 42, two more entries are written first. While the
        // target is unreached the ring cannot be empty, so the loop always has an entry to take.
        if (flush_done < flush_requested && written >= flush_target) {
            // Remembered before unlocking: a request that arrives while the sinks are being
            // flushed gets a higher number and a flush of its own, since its lines may have missed
            // this one.
            const std::uint64_t request = flush_requested;
            hold.unlock();
            flushSinks();
            hold.lock();
            flush_done = request;
            flushed.notify_all();
            continue;
        }
        if (count > 0) {
            Entry& slot = ring[head];
            taken.level = slot.level;
            taken.when = slot.when;
            // Leaves the buffer of the previous line in the slot for the next caller to fill.
            taken.text.swap(slot.text);
            head = (head + 1) % capacity;
            --count;
            hold.unlock();
            has_room.notify_one();
            writeSinks(taken.when, taken.text, taken.level);
            hold.lock();
            ++written;
            continue;
        }
        // Reached only with an empty ring and no flush pending, so stopping still writes
        // everything that was queued.
        if (stop) return;
    }
}

// A null timeout waits without limit. Without a draining thread, or on that thread itself, the
// sinks are flushed directly, because waiting for an answer there would never end.
bool Logger::Impl::waitFlushed(const std::chrono::milliseconds* timeout) {
    if (!async.load(std::memory_order_acquire) || std::this_thread::get_id() == drainer_id) {
        flushSinks();
        return true;
    }
    std::unique_lock<std::mutex> hold(queue_lock);
    const std::uint64_t mine = ++flush_requested;
    // Replaces the target of an earlier request still pending. As enqueued only grows, the new
    // target covers the old one, and one flush can then answer both callers.
    flush_target = enqueued;
    has_work.notify_one();
    const auto done = [this, mine] { return flush_done >= mine; };
    if (timeout == nullptr) {
        flushed.wait(hold, done);
        return true;
    }
    // Returns false if the time ran out first. The request is not withdrawn, so the draining
    // thread still carries it out later.
    return flushed.wait_for(hold, *timeout, done);
}

Logger::Logger(Clock clock) : impl_(std::make_unique<Impl>(std::move(clock))) {
    auto console = std::make_unique<ConsoleSink>();
    (void)console->Init("{}");
    impl_->sinks.push_back({"console", std::move(console)});
}

// A logger that never became asynchronous has no thread to stop. Otherwise stop is set under
// queue_lock, so the draining thread cannot miss it between testing its condition and going to
// sleep.
Logger::~Logger() {
    if (impl_->drainer.joinable()) {
        {
            std::lock_guard<std::mutex> hold(impl_->queue_lock);
            impl_->stop = true;
        }
        impl_->has_work.notify_all();
        impl_->drainer.join();
    }
}

base::Status Logger::AddSink(std::string_view name, std::string_view settings_json) {
    std::lock_guard<std::mutex> admin(impl_->admin_lock);
    // Declared outside the block that locks the list, so the old console sink is destroyed after
    // writers can proceed.
    std::vector<Impl::NamedSink> dropped;
    if (!impl_->initialised) {
        // The console sink made at creation only bridges the time before the
        // first configuration; the first sink added replaces it.
        std::unique_lock<std::shared_mutex> hold(impl_->sinks_lock);
        dropped.swap(impl_->sinks);
        impl_->initialised = true;
    }
    // Reading the list without sinks_lock is enough here, because the list changes only under
    // admin_lock, which this call holds.
    for (const Impl::NamedSink& named : impl_->sinks) {
        if (named.name == name) return base::Error{"logging: duplicate sink name " + base::Quoted(name)};
    }
    std::unique_ptr<Sink> sink = makeSink(name);
    if (sink == nullptr) return base::Error{"logging: unknown sink kind " + base::Quoted(name)};
    // Runs before the sink joins the list and without sinks_lock, so writers are not held up by
    // the set-up and never see a sink whose Init failed.
    const base::Status st = sink->Init(settings_json.empty() ? std::string_view("{}") : settings_json);
    if (!st.ok()) {
        WriteToStderr("logging.AddSink: " + st.error().text + "\n");
        return st;
    }
    std::unique_lock<std::shared_mutex> hold(impl_->sinks_lock);
    impl_->sinks.push_back({std::string(name), std::move(sink)});
    return {};
}

base::Status Logger::RemoveSink(std::string_view name) {
    std::lock_guard<std::mutex> admin(impl_->admin_lock);
    // Collects the matches so that their destructors run after the inner block has released the
    // list lock.
    std::vector<Impl::NamedSink> removed;
    {
        std::unique_lock<std::shared_mutex> hold(impl_->sinks_lock);
        auto& sinks = impl_->sinks;
        for (auto it = sinks.begin(); it != sinks.end();) {
            if (it->name == name) {
                removed.push_back(std::move(*it));
                it = sinks.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (removed.empty()) return base::Error{"logging: no sink named " + base::Quoted(name)};
    return {};  // the removed sinks are destroyed here, outside the list lock
}

void Logger::Reset() {
    // Must come before admin_lock and the swap, so that lines already queued still reach the old
    // sinks.
    Flush();
    std::lock_guard<std::mutex> admin(impl_->admin_lock);
    std::vector<Impl::NamedSink> removed;
    std::unique_lock<std::shared_mutex> hold(impl_->sinks_lock);
    removed.swap(impl_->sinks);
    // Released by hand so that the destructors of the removed sinks do not run while writers wait.
    hold.unlock();
}

void Logger::ApplyOutputs(const std::vector<std::pair<std::string, std::string>>& outputs, bool file_line) {
    Reset();
    for (const auto& [name, settings] : outputs) {
        const base::Status st = AddSink(name, settings);
        if (!st.ok()) WriteToStderr(name + " with the config " + base::Quoted(settings) + " got err:" + st.error().text + "\n");
    }
    SetFileLine(file_line, 4);
}

void Logger::SetFileLine(bool on, int depth) {
    impl_->depth.store(depth, std::memory_order_relaxed);
    impl_->file_line.store(on, std::memory_order_relaxed);
}

void Logger::SetAsync(std::size_t capacity) {
    std::lock_guard<std::mutex> admin(impl_->admin_lock);
    if (impl_->async.load(std::memory_order_relaxed)) return;
    if (capacity > 0) impl_->capacity = capacity;
    // The ring must have its full size before the thread starts and before async is set, because
    // callers index it as soon as they see the flag.
    impl_->ring.resize(impl_->capacity);
    for (Impl::Entry& entry : impl_->ring) entry.text.reserve(kEntryReserve);
    impl_->drainer = std::thread([impl = impl_.get()] { impl->drain(); });
    impl_->drainer_id = impl_->drainer.get_id();
    impl_->async.store(true, std::memory_order_release);
}

void Logger::Flush() { (void)impl_->waitFlushed(nullptr); }

bool Logger::FlushFor(std::chrono::milliseconds timeout) { return impl_->waitFlushed(&timeout); }

namespace {

void appendFileLine(std::string& out, const SourceLocation& where) {
    std::string_view file = where.file_name() == nullptr ? std::string_view() : where.file_name();
    std::uint_least32_t line = where.line();
    const std::size_t slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (file.empty()) {
        file = "???";
        line = 0;
    }
    out += '[';
    out += file;
    out += ':';
    base::AppendDecimal(out, static_cast<std::int64_t>(line));
    out += "] ";
}

}  // namespace

void Logger::Log(Level level, const Site& site, const Arg* args, std::size_t count) {
    const int number = static_cast<int>(level);
    // A number outside 0 to 7, possible through a cast to Level, is dropped here; it would
    // otherwise index past kTags.
    if (number < 0 || number > kThreshold) return;
    thread_local std::string text;
    text.clear();
    text += kTags[number];
    if (impl_->file_line.load(std::memory_order_relaxed)) appendFileLine(text, site.where);
    AppendMessage(text, site.text, args, count);
    impl_->dispatch(number, impl_->clock(), text);
}

// Builds the line as Log does, but appends the message untouched, so percent signs in it have no
// special meaning.
void Logger::LogText(Level level, std::string_view message, SourceLocation where) {
    const int number = static_cast<int>(level);
    if (number < 0 || number > kThreshold) return;
    thread_local std::string text;
    text.clear();
    text += kTags[number];
    if (impl_->file_line.load(std::memory_order_relaxed)) appendFileLine(text, where);
    text += message;
    impl_->dispatch(number, impl_->clock(), text);
}

void Logger::LogLine(std::string_view prefix, std::string_view line, SourceLocation where) {
    thread_local std::string text;
    text.clear();
    if (impl_->file_line.load(std::memory_order_relaxed)) appendFileLine(text, where);
    text += '[';
    // Raises ASCII letters only, independent of the locale; other bytes pass through unchanged.
    for (const char c : prefix) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    text += "] ";
    text += line;
    // Removes a single line feed, so a line ending in two keeps one.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    impl_->dispatch(0, impl_->clock(), text);
}

std::vector<std::string> Logger::SinkNames() const {
    std::shared_lock<std::shared_mutex> hold(impl_->sinks_lock);
    std::vector<std::string> names;
    for (const Impl::NamedSink& named : impl_->sinks) names.push_back(named.name);
    return names;
}

// The two figures are read at different moments. A line just taken from the ring may briefly
// appear in neither.
Logger::QueueFigures Logger::Figures() const {
    QueueFigures figures;
    {
        std::lock_guard<std::mutex> hold(impl_->queue_lock);
        figures.depth = impl_->count;
    }
    figures.written = impl_->lines_written.load(std::memory_order_relaxed);
    return figures;
}

// Waits for an AddSink or RemoveSink in progress, since those hold admin_lock throughout.
bool Logger::initialised() const {
    std::lock_guard<std::mutex> admin(impl_->admin_lock);
    return impl_->initialised;
}

bool Logger::file_line() const { return impl_->file_line.load(std::memory_order_relaxed); }

int Logger::call_depth() const { return impl_->depth.load(std::memory_order_relaxed); }

// As its destructor never runs, nothing drains the queue at exit; in asynchronous mode the process
// must call Flush or FlushFor first to keep its last lines.
Logger& Log() {
    // Never destroyed: other threads may still log while the process exits.
    static Logger* const logger = new Logger();
    return *logger;
}

void Write(Level level, const Site& site, const Arg* args, std::size_t count) { Log().Log(level, site, args, count); }

void WriteLine(std::string_view prefix, std::string_view line, SourceLocation where) {
    Log().LogLine(prefix, line, where);
}

base::Status AddSink(std::string_view name, std::string_view settings_json) { return Log().AddSink(name, settings_json); }
base::Status RemoveSink(std::string_view name) { return Log().RemoveSink(name); }
void Reset() { Log().Reset(); }
void ApplyOutputs(const std::vector<std::pair<std::string, std::string>>& outputs, bool file_line) {
    Log().ApplyOutputs(outputs, file_line);
}
void SetFileLine(bool on, int depth) { Log().SetFileLine(on, depth); }
void SetAsync(std::size_t capacity) { Log().SetAsync(capacity); }
void Flush() { Log().Flush(); }
bool FlushFor(std::chrono::milliseconds timeout) { return Log().FlushFor(timeout); }

std::string JsonEscape(std::string_view text) {
    std::string out;
    AppendJsonEscaped(out, text, false);
    return out;
}

void WriteAccessRecord(const AccessRecord& record, std::string_view format, SourceLocation where) {
    // Separate from the buffer in LogText, which is cleared before the message is appended and so
    // must not be the message itself.
    thread_local std::string text;
    text.clear();
    AppendAccessRecord(text, record, format);
    Log().LogText(Level::kDebug, text, where);
}

}  // namespace logging
