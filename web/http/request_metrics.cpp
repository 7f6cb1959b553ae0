/*
 * Counts answered requests by method, route and status, and their durations in a histogram, in one
 * table for the process. Recording looks its series up without a lock and takes the mutex only
 * when the labels are not found. The release store of `used` publishes a new series' labels to the
 * acquire loads that scan the table. Counters are read one at a time, so a report made while
 * requests are recorded is not a snapshot of one moment.
 */
#include "web/http/request_metrics.hpp"

#include <atomic>
#include <mutex>

namespace web {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int kStatuses = 600;
// Accepted methods times registered routes stay far below this; the last
// series takes whatever would not fit.
constexpr std::size_t kSeries = 64;

struct Series {
    std::string_view method;
    std::string_view route;
    // Indexed by the status itself; slot 0 stays at zero because CountRequest turns that status
    // away.
    std::array<std::atomic<std::uint64_t>, kStatuses> by_status{};
};

struct Table {
    std::array<Series, kSeries> series;
    // Series below this index have their final labels and may be read without the lock. It grows
    // only under `adding`.
    std::atomic<std::size_t> used{0};
    std::mutex adding;
    // Each slot counts its own range only; the extra one takes durations above the last bound.
    std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> buckets{};
    std::atomic<std::uint64_t> sum_ns{0};
};

Table& table() {
    static Table* const t = new Table();  // never freed: I/O threads may record while the process ends
    return *t;
}

// The series among the first `used` with these labels, else null.
Series* findSeries(Table& t, std::size_t used, std::string_view method, std::string_view route) {
    for (std::size_t i = 0; i < used; ++i) {
        if (t.series[i].route == route && t.series[i].method == method) return &t.series[i];
    }
    return nullptr;
}

Series& seriesFor(Table& t, std::string_view method, std::string_view route) {
    if (Series* found = findSeries(t, t.used.load(std::memory_order_acquire), method, route)) return *found;
    const std::lock_guard lock(t.adding);
    // Another thread may have added it meanwhile.
    std::size_t used = t.used.load(std::memory_order_relaxed);
    if (Series* found = findSeries(t, used, method, route)) return *found;
    // With 63 labelled series in place, the next new pair turns index 63 into the catch-all and
    // `used` becomes 64. Later unknown pairs share it.
    if (used == kSeries - 1) {
        Series& rest = t.series[used];
        rest.method = "other";
        rest.route = "other";
        t.used.store(kSeries, std::memory_order_release);
        return rest;
    }
    if (used == kSeries) return t.series[kSeries - 1];
    Series& added = t.series[used];
    added.method = method;
    added.route = route;
    // Stored after the labels: a reader that sees the new count must also see them.
    t.used.store(used + 1, std::memory_order_release);
    return added;
}

}  // namespace

void CountRequest(std::string_view method, std::string_view route, int status) {
    if (status <= 0 || status >= kStatuses) return;
    seriesFor(table(), method, route).by_status[static_cast<std::size_t>(status)].fetch_add(1, kRelaxed);
}

void ObserveRequestDuration(std::uint64_t nanoseconds) {
    Table& t = table();
    std::size_t bucket = 0;
    // A duration equal to a bound belongs to that bound's bucket: 1,000,000 ns is 0.001 s, which
    // passes 0.0005 and stops at index 1.
    const double seconds = static_cast<double>(nanoseconds) / 1e9;
    while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) ++bucket;
    t.buckets[bucket].fetch_add(1, kRelaxed);
    t.sum_ns.fetch_add(nanoseconds, kRelaxed);
}

void ForEachRequestCount(const std::function<void(const RequestCount&)>& visit) {
    Table& t = table();
    const std::size_t used = t.used.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
        const Series& series = t.series[i];
        for (int status = 0; status < kStatuses; ++status) {
            const std::uint64_t count = series.by_status[static_cast<std::size_t>(status)].load(kRelaxed);
            if (count != 0) visit(RequestCount{series.method, series.route, status, count});
        }
    }
}

DurationFigures RequestDurations() {
    Table& t = table();
    DurationFigures figures;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < t.buckets.size(); ++i) {
        // Bucket counts of 2, 0 and 3 come out as 2, 2 and 5.
        running += t.buckets[i].load(kRelaxed);
        figures.cumulative[i] = running;
    }
    figures.sum_seconds = static_cast<double>(t.sum_ns.load(kRelaxed)) / 1e9;
    return figures;
}

}  // namespace web
