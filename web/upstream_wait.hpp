// The time a request spends waiting for the store's commands, summed per
// request into its context for the combined request record. Actions mark
// each wait they await; while that record is off a mark is empty and ending
// it does nothing, so a request reads no clock for it. The switch is written
// at start-up, before serving, and only read after.
#pragma once

#include <chrono>

#include "web/context.hpp"

namespace web {

// Waits are timed from now on (start-up only, before serving).
void EnableUpstreamTiming();

namespace detail {
extern bool g_upstream_timing;
}  // namespace detail

// The start of one wait; empty while waits are not timed.
struct UpstreamMark {
    std::chrono::steady_clock::time_point start{};
};

inline UpstreamMark BeginUpstreamWait() {
    if (!detail::g_upstream_timing) return {};
    return {std::chrono::steady_clock::now()};
}

// Adds the wait that began at `mark` to the request's total.
inline void EndUpstreamWait(Output& output, UpstreamMark mark) {
    if (mark.start == std::chrono::steady_clock::time_point{}) return;
    const auto waited =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mark.start).count();
    output.upstream_wait_ns = (output.upstream_wait_ns < 0 ? 0 : output.upstream_wait_ns) + waited;
}

}  // namespace web
