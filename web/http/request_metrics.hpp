// Request counts and durations for monitoring, recorded by the connection
// loop once per answered request: relaxed atomic counters, so counting costs
// the hot path a few uncontended additions and no lock. Series are keyed by
// method and route label, both from small fixed sets (accepted methods and
// registered routes; anything else is folded into "other"), so no client can
// grow the set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace web {

// Upper bounds, in seconds, of the duration histogram's buckets (the last,
// +Inf, is implicit).
inline constexpr std::array<double, 12> kDurationBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                             0.05,   0.1,   0.25,   0.5,   1.0,  2.5};

// `method` and `route` must outlive the process (literals, or texts of the
// route table, which is never freed). `status` 0 is not counted.
void CountRequest(std::string_view method, std::string_view route, int status);
// The time from the end of reading a request to the end of writing its answer.
void ObserveRequestDuration(std::uint64_t nanoseconds);

struct RequestCount {
    std::string_view method;
    std::string_view route;
    int status = 0;
    std::uint64_t count = 0;
};
// Every non-zero count, series in first-seen order, statuses ascending.
void ForEachRequestCount(const std::function<void(const RequestCount&)>& visit);

struct DurationFigures {
    std::array<std::uint64_t, kDurationBuckets.size() + 1> cumulative{};  // the last is +Inf, the count
    double sum_seconds = 0;
};
DurationFigures RequestDurations();

}  // namespace web
