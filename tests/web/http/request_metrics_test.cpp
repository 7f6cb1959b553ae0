// Request figures: counts by method, route and status, a bounded set of
// series whatever the labels, and the duration histogram's cumulative buckets.
#include "web/http/request_metrics.hpp"

#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace {

using Key = std::tuple<std::string, std::string, int>;

std::map<Key, std::uint64_t> counts() {
    std::map<Key, std::uint64_t> out;
    web::ForEachRequestCount([&out](const web::RequestCount& c) {
        out[{std::string(c.method), std::string(c.route), c.status}] = c.count;
    });
    return out;
}

TEST(RequestMetrics, CountsBySeriesAndFoldsWhatDoesNotFit) {
    web::CountRequest("POST", "/v1/contribution", 200);
    web::CountRequest("POST", "/v1/contribution", 200);
    web::CountRequest("POST", "/v1/contribution", 500);
    web::CountRequest("GET", "none", 404);
    web::CountRequest("GET", "none", 0);    // no answer: not counted
    web::CountRequest("GET", "none", 600);  // no such status
    std::map<Key, std::uint64_t> seen = counts();
    EXPECT_EQ(seen, (std::map<Key, std::uint64_t>{{{"POST", "/v1/contribution", 200}, 2},
                                                   {{"POST", "/v1/contribution", 500}, 1},
                                                   {{"GET", "none", 404}, 1}}));

    // However many routes appear, the series stay bounded; the rest counts as "other".
    // The series keep views of their labels, which must outlive them.
    static std::string names[100];
    for (int i = 0; i < 100; ++i) {
        names[i] = "/r" + std::to_string(i);
        web::CountRequest("GET", names[i], 200);
    }
    seen = counts();
    EXPECT_LE(seen.size(), 64u + 2u);
    const Key other{"other", "other", 200};
    ASSERT_TRUE(seen.contains(other));
    std::uint64_t total = 0;
    for (const auto& [key, count] : seen) {
        if (std::get<2>(key) == 200 && std::get<1>(key) != "/v1/contribution") total += count;
    }
    EXPECT_EQ(total, 100u);
}

TEST(RequestMetrics, DurationsFillCumulativeBuckets) {
    web::ObserveRequestDuration(100'000);        // 0.1 ms: the first bucket
    web::ObserveRequestDuration(3'000'000);      // 3 ms: from the 0.005 s bucket on
    web::ObserveRequestDuration(10'000'000'000); // 10 s: only +Inf
    const web::DurationFigures figures = web::RequestDurations();
    EXPECT_EQ(figures.cumulative[0], 1u);  // le 0.0005
    EXPECT_EQ(figures.cumulative[2], 1u);  // le 0.0025
    EXPECT_EQ(figures.cumulative[3], 2u);  // le 0.005
    EXPECT_EQ(figures.cumulative[web::kDurationBuckets.size() - 1], 2u);  // le 2.5
    EXPECT_EQ(figures.cumulative.back(), 3u);                             // +Inf
    EXPECT_DOUBLE_EQ(figures.sum_seconds, 10.0031);
}

}  // namespace
