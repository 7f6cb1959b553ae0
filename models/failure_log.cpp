#include "models/failure_log.hpp"

#include <charconv>
#include <utility>

namespace models {
namespace {

void appendNumber(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Seconds with three decimals, from whole milliseconds: "10.004".
void appendSeconds(std::string& out, std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const std::uint64_t total = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    appendNumber(out, total / 1000);
    out.push_back('.');
    const std::uint64_t fraction = total % 1000;
    if (fraction < 100) out.push_back('0');
    if (fraction < 10) out.push_back('0');
    appendNumber(out, fraction);
}

}  // namespace

FailureLog::FailureLog(std::span<const std::string_view> kinds, Clock clock, Writer write)
    : clock_(std::move(clock)), write_(std::move(write)) {
    kinds_.reserve(kinds.size());
    for (const std::string_view name : kinds) kinds_.push_back(KindState{name, 0, 0, std::nullopt, {}, {}});
}

void FailureLog::Failed(std::size_t kind, std::string_view reason, std::string_view request_id) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (!failing_.load(std::memory_order_relaxed)) {
        spell_start_ = now;
        failing_.store(true, std::memory_order_relaxed);
    }
    KindState& state = kinds_[kind];
    ++state.in_spell;
    ++state.unwritten;
    // Kept whether or not a line is due now: a later line, or the recovery
    // line, may have to say it.
    state.latest_reason.assign(reason);
    state.latest_request.assign(request_id);
    if (state.last_line && now - *state.last_line < kFailureLineInterval) return;

    line_.assign(kFailureLineStart).append(state.name);
    if (state.in_spell == 1) {
        line_.append(kFirstFailure);
    } else {
        // Later in the spell, or a first failure the interval held back (the
        // kind wrote a line just before the last recovery).
        line_.append(kRepeatedFailures);
        appendNumber(line_, state.unwritten);
        line_.append(kSinceLastLine);
    }
    line_.append(reason);
    if (!request_id.empty()) line_.append(kFailedRequest).append(request_id);
    state.unwritten = 0;
    state.last_line = now;
    writeLocked(line_);
}

void FailureLog::succeededAfterFailures() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (!failing_.load(std::memory_order_relaxed)) return;  // another success wrote the line first
    // Within the interval of the last recovery line the spell goes on, and a
    // later success closes it: a failure that comes and goes writes at most
    // one recovery line a second.
    if (last_recovery_ && now - *last_recovery_ < kFailureLineInterval) return;

    line_.assign(kRecoveredAfter);
    appendSeconds(line_, now - spell_start_);
    line_.append(kRecoveredFailed);
    bool first = true;
    for (KindState& state : kinds_) {
        if (state.in_spell == 0) continue;  // never more unwritten than in the spell
        if (!first) line_.append(", ");
        first = false;
        line_.append(state.name).push_back(' ');
        appendNumber(line_, state.in_spell);
        if (state.unwritten > 0) {
            line_.append(kUnwrittenOpen);
            appendNumber(line_, state.unwritten);
            line_.append(kUnwrittenClose);
        }
        // This line has now said them. The kind's last line keeps its time, so
        // a new spell's first failure within the interval waits its turn.
        state.in_spell = 0;
        state.unwritten = 0;
    }
    last_recovery_ = now;
    failing_.store(false, std::memory_order_relaxed);
    writeLocked(line_);
}

void FailureLog::writeLocked(std::string_view line) { write_(line); }

}  // namespace models
