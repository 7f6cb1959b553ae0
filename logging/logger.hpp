// The process-wide leveled logger. Callers on any thread format a message and,
// once asynchronous mode is on, only enqueue it (a bounded queue of 1000 reused
// entries: a full queue blocks the caller, nothing is dropped); one draining
// thread writes the sinks. Sink set-up happens on the start-up thread.
//
// Interface fixed for the rest of the service; the implementation lives in
// logging/logger.cpp and the sinks beside it.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"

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

// A message text together with the place that logged it; the location is
// captured implicitly at the call site.
struct Site {
    Site(const char* text, std::source_location where = std::source_location::current())
        : text(text), where(where) {}
    Site(std::string_view text, std::source_location where = std::source_location::current())
        : text(text), where(where) {}
    Site(const std::string& text, std::source_location where = std::source_location::current())
        : text(text), where(where) {}
    std::string_view text;
    std::source_location where;
};

// One argument in its default text form.
struct Arg {
    enum class Kind { kText, kSigned, kUnsigned, kFloat };
    Kind kind = Kind::kText;
    std::string_view text;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;

    Arg(std::string_view t) : kind(Kind::kText), text(t) {}
    Arg(const std::string& t) : kind(Kind::kText), text(t) {}
    Arg(const char* t) : kind(Kind::kText), text(t) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_signed_v<T>)
    Arg(T v) : kind(Kind::kSigned), i(v) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    Arg(T v) : kind(Kind::kUnsigned), u(v) {}
    Arg(double v) : kind(Kind::kFloat), f(v) {}
};

class Logger;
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
void WriteLine(std::string_view prefix, std::string_view line);

// Sink management; start-up thread only.
base::Status AddSink(std::string_view name, std::string_view settings_json = "{}");
base::Status RemoveSink(std::string_view name);
void Reset();
void SetFileLine(bool on, int depth);
void SetAsync(std::size_t capacity = 1000);
// Waits until everything queued so far is written and every sink flushed.
void Flush();

// The text as a JSON string body (without the quotes), for building sink settings.
std::string JsonEscape(std::string_view text);

// One request record, written at debug level by dispatch.
struct AccessRecord {
    std::string_view remote_addr;
    std::int64_t request_time_ns = 0;  // start time, nanoseconds since the Unix epoch
    std::string_view method;
    std::string_view uri;       // request URI as received
    std::string_view protocol;  // e.g. "HTTP/1.1"
    std::string_view host;
    int status = 200;
    std::int64_t body_bytes = 0;
    std::int64_t elapsed_ns = 0;
    std::string_view referer;
    std::string_view user_agent;
    std::string_view remote_user;
};
// Formats by `format` ("APACHE_FORMAT" or anything else: JSON) and logs at debug.
void WriteAccessRecord(const AccessRecord& record, std::string_view format,
                       std::source_location where = std::source_location::current());

}  // namespace logging
