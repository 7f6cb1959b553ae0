// Explains failed Redis commands in the log without flooding it. The first
// failure of a kind is written at once with its reason; while failures of
// that kind go on, at most one line a second says how many there were and
// the latest reason; the first success afterwards writes one line saying how
// long the failures lasted and how many commands failed, by kind. Lines are
// written lazily, by the failure or success that finds them due: no timer.
//
// Any number of threads report at once. A success while nothing has failed
// costs one relaxed atomic load; everything else takes the log's own lock,
// which is never held across a suspension and only ever around the writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace models {

// The lines' fixed pieces, in one place, so that an operator's grep and the
// tests agree on them:
//   "redis: dial failure: <reason>"                                    the first of its kind
//   "redis: dial failures: 812 since the last line, latest: <reason>"  at most one a second
//   each of them followed by " request <id>" when the failing request has an id;
//   "redis: recovered after 10.004 s; failed: dial 9981 (12 since its last line), io 3"
inline constexpr std::string_view kFailureLineStart = "redis: ";
inline constexpr std::string_view kFirstFailure = " failure: ";
inline constexpr std::string_view kRepeatedFailures = " failures: ";
inline constexpr std::string_view kSinceLastLine = " since the last line, latest: ";
inline constexpr std::string_view kFailedRequest = " request ";
inline constexpr std::string_view kRecoveredAfter = "redis: recovered after ";
inline constexpr std::string_view kRecoveredFailed = " s; failed: ";
inline constexpr std::string_view kUnwrittenOpen = " (";
inline constexpr std::string_view kUnwrittenClose = " since its last line)";

// The shortest time between two lines of one kind, and between two recovery
// lines: a failure that comes and goes many times a second (a pool at its
// limit) must not turn every request into a line.
inline constexpr std::chrono::seconds kFailureLineInterval{1};

class FailureLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Takes one finished line; called with the log's lock held, so lines
    // reach it in the order they were decided.
    using Writer = std::function<void(std::string_view line)>;

    // `kinds` names each kind of failure by its index (as the error figures
    // name them); the names must outlive the log.
    FailureLog(std::span<const std::string_view> kinds, Clock clock, Writer write);
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // A failed command: `kind` indexes the kinds, `reason` is the text the
    // client is answered with, `request_id` the failing request's id ("" for
    // none).
    void Failed(std::size_t kind, std::string_view reason, std::string_view request_id);

    // A command that got the reply it wanted.
    void Succeeded() {
        if (!failing_.load(std::memory_order_relaxed)) return;
        succeededAfterFailures();
    }

private:
    struct KindState {
        std::string_view name;
        std::uint64_t in_spell = 0;    // failures since the spell began
        std::uint64_t unwritten = 0;   // failures no line has counted yet
        std::optional<std::chrono::steady_clock::time_point> last_line;
        std::string latest_reason;
        std::string latest_request;
    };

    void succeededAfterFailures();
    void writeLocked(std::string_view line);

    const Clock clock_;
    const Writer write_;
    // Whether a spell of failures is open: set by the first failure after a
    // recovery line, cleared by the next recovery line. Read without the lock
    // on every success; a success that reads it late only leaves the recovery
    // line to the next one.
    std::atomic<bool> failing_{false};
    std::mutex mutex_;
    // Guarded by mutex_:
    std::vector<KindState> kinds_;
    std::chrono::steady_clock::time_point spell_start_{};
    std::optional<std::chrono::steady_clock::time_point> last_recovery_;
    std::string line_;  // reused for every line
};

}  // namespace models
