// The process-wide leveled logger. Callers on any thread format a message and,
// once asynchronous mode is on, only enqueue it (a bounded queue of reused
// entries, 1000 by default: a full queue blocks the caller, nothing is
// dropped); one draining thread writes the sinks. Before that, callers write
// the sinks themselves. Sink set-up happens on the start-up thread; Flush may
// be called from any thread (not from an asynchronous signal handler).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "logging/access_record.hpp"

namespace logging {

enum class Level : int {
    kEmergency = 0,
    kAlert = 1,
    kCritical = 2,
    kError = 3,
    kWarning = 4,
    kNotice = 5,
    kInformational = 6,
    kDebug = 7,
};

// Where a line was logged from. clang 14 cannot build libstdc++'s
// std::source_location (the compiler lacks the builtin behind it), so there
// the same shape is made from the builtins both compilers have; only the file
// and the line are ever read.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
public:
    constexpr SourceLocation() noexcept = default;
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }

private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
};
#endif

using TimePoint = std::chrono::system_clock::time_point;
// Where loggers and file sinks take "now" from; tests inject fixed times.
using Clock = std::function<TimePoint()>;
TimePoint SystemNow();

// A message text together with the place that logged it; the location is
// captured implicitly at the call site.
struct Site {
    Site(const char* message, SourceLocation location = SourceLocation::current())
        : text(message), where(location) {}
    Site(std::string_view message, SourceLocation location = SourceLocation::current())
        : text(message), where(location) {}
    Site(const std::string& message, SourceLocation location = SourceLocation::current())
        : text(message), where(location) {}
    std::string_view text;
    SourceLocation where;
};

// One argument in its default text form. Holds views: it lives only for the
// duration of the logging call, which copies what it needs.
struct Arg {
    enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool };
    Kind kind = Kind::kText;
    std::string_view text;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    bool single = false;  // a float, written with the precision of a float
    bool b = false;

    Arg(std::string_view t) : kind(Kind::kText), text(t) {}
    Arg(const std::string& t) : kind(Kind::kText), text(t) {}
    Arg(const char* t) : kind(Kind::kText), text(t == nullptr ? std::string_view("<nil>") : std::string_view(t)) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_signed_v<T>)
    Arg(T v) : kind(Kind::kSigned), i(v) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    Arg(T v) : kind(Kind::kUnsigned), u(v) {}
    Arg(double v) : kind(Kind::kFloat), f(v) {}
    Arg(float v) : kind(Kind::kFloat), f(v), single(true) {}
    // A template so that pointers do not silently turn into booleans.
    template <class T>
        requires std::same_as<T, bool>
    Arg(T v) : kind(Kind::kBool), b(v) {}
};

// A destination of finished lines. Init runs once before the sink is used;
// Write and Flush may be called from several threads (before asynchronous
// mode, by the logging callers themselves), so sinks guard their own state.
// Destroying the sink releases what Init acquired.
class Sink {
public:
    virtual ~Sink() = default;
    virtual base::Status Init(std::string_view settings_json) = 0;
    // `text` is the level tag, the file-and-line part and the message; the
    // sink adds the time header of `when` and the line feed.
    virtual base::Status Write(TimePoint when, std::string_view text, int level) = 0;
    virtual void Flush() = 0;
};
using SinkFactory = std::function<std::unique_ptr<Sink>()>;
// Makes a sink kind known to every logger under `kind` (a sink's name is its
// kind); "console" and "file" are known from the start. Start-up and tests only.
void RegisterSinkKind(std::string kind, SinkFactory factory);
// The names of the known sink kinds, in the order they were registered.
std::vector<std::string> SinkKinds();

class Logger {
public:
    // Holds one console sink with default settings, threshold 7, file and line
    // off, synchronous, not initialised.
    explicit Logger(Clock clock = SystemNow);
    // Drains and stops the writing thread. The process-wide logger is never
    // destroyed; this is for loggers made by tests.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The first call empties the sink list (dropping the console sink made at
    // creation) and marks the logger initialised, whatever its outcome.
    base::Status AddSink(std::string_view name, std::string_view settings_json = "{}");
    base::Status RemoveSink(std::string_view name);
    // Flushes, then destroys every sink; the initialised mark stays.
    void Reset();
    // What each configuration load does: reset, add each (name, settings) in
    // order (a failure is reported on standard error and the rest still
    // added), then file and line on or off with call depth 4.
    void ApplyOutputs(const std::vector<std::pair<std::string, std::string>>& outputs, bool file_line);
    // The depth is kept for compatibility; the location is always the call site.
    void SetFileLine(bool on, int depth);
    // Does nothing when already asynchronous; 0 keeps the capacity (1000).
    void SetAsync(std::size_t capacity = 1000);
    // Waits until everything queued before the call is written and every sink
    // flushed. Called from the writing thread itself, it flushes directly.
    void Flush();
    // Like Flush, but gives up after `timeout` (a sink stuck in a write must
    // not keep the process from exiting); false when it gave up.
    bool FlushFor(std::chrono::milliseconds timeout);

    void Log(Level level, const Site& site, const Arg* args, std::size_t count);
    // Logs `text` as it is, with no formatting.
    void LogText(Level level, std::string_view text, SourceLocation where);
    // "[PREFIX] " + line with one trailing line feed removed, level 0, no tag,
    // no threshold check.
    void LogLine(std::string_view prefix, std::string_view line, SourceLocation where);

    // For monitoring: lines waiting in the queue now, and lines handed to
    // the sinks since the start (whether a sink then took them or not).
    struct QueueFigures {
        std::size_t depth = 0;
        std::uint64_t written = 0;
    };
    QueueFigures Figures() const;

    std::vector<std::string> SinkNames() const;
    bool initialised() const;
    bool file_line() const;
    int call_depth() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide logger, made on first use (the web layer's start-up) and
// never destroyed.
Logger& Log();

// Forms the message text (format when the text holds "%" but not "%%",
// otherwise each argument after one space) and hands it to the logger.
void Write(Level level, const Site& site, const Arg* args, std::size_t count);

template <class... Args>
void Emergency(const Site& site, const Args&... args) { const Arg a[] = {Arg(args)..., Arg("")}; Write(Level::kEmergency, site, a, sizeof...(Args)); }
template <class... Args>
void Alert(const Site& site, const Args&... args) { const Arg a[] = {Arg(args)..., Arg("")}; Write(Level::kAlert, site, a, sizeof...(Args)); }
template <class... Args>
void Critical(const Site& site, const Args&... args) { const Arg a[] = {Arg(args)..., Arg("")}; Write(Level::kCritical, site, a, sizeof...(Args)); }
template <class... Args>
void Error(const Site& site, const Args&... args) { const Arg a[] = {Arg(args)..., Arg("")}; Write(Level::kError, site, a, sizeof...(Args)); }
template <class... Args>
void Warning(const Site& site, const Args&... args) { const Arg a[] = {Arg(args)..., Arg("")}; Write(Level::kWarning, site, a, sizeof...(Args)); }
template <class... Args>
void Notice(const Site& site, const Args&... args) { const Arg a[] = {Arg(args)..., Arg("")}; Write(Level::kNotice, site, a, sizeof...(Args)); }
template <class... Args>
void Informational(const Site& site, const Args&... args) { const Arg a[] = {Arg(args)..., Arg("")}; Write(Level::kInformational, site, a, sizeof...(Args)); }
template <class... Args>
void Debug(const Site& site, const Args&... args) { const Arg a[] = {Arg(args)..., Arg("")}; Write(Level::kDebug, site, a, sizeof...(Args)); }

// The line writer for components that report through a line-oriented log (the
// HTTP server's own errors use prefix "HTTP"): "[PREFIX] " + line, one trailing
// line feed removed, logged at level 0 with no tag and no threshold check.
// With file and line on, the line gets the "[file:line] " part of the
// WriteLine call like any other line: "[server.cpp:42] [HTTP] ...".
void WriteLine(std::string_view prefix, std::string_view line,
               SourceLocation where = SourceLocation::current());

// Sink management on the process-wide logger; start-up thread only.
base::Status AddSink(std::string_view name, std::string_view settings_json = "{}");
base::Status RemoveSink(std::string_view name);
void Reset();
void ApplyOutputs(const std::vector<std::pair<std::string, std::string>>& outputs, bool file_line);
void SetFileLine(bool on, int depth);
void SetAsync(std::size_t capacity = 1000);
// Waits until everything queued so far is written and every sink flushed.
void Flush();
bool FlushFor(std::chrono::milliseconds timeout);

// The text as a JSON string body (without the quotes), for building sink
// settings: quote, backslash and control characters escaped, other bytes kept.
std::string JsonEscape(std::string_view text);

// Formats by `format` and logs at debug, as it is.
void WriteAccessRecord(const AccessRecord& record, std::string_view format,
                       SourceLocation where = SourceLocation::current());

}  // namespace logging
