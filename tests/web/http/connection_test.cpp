// What a server's connections share with its stop sequence: the drain is
// over exactly when a stop has begun and no request is in progress, whichever
// of the two comes second, also when they come at the same moment on two
// threads.
#include "web/http/connection.hpp"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ServingState, DrainedOnceStoppingWithNothingInProgressWhicheverComesSecond) {
    struct Step {
        std::function<void(web::ServingState&)> act;
        bool drained_after;
    };
    const auto begin = [](web::ServingState& s) { s.RequestBegins(); };
    const auto end = [](web::ServingState& s) { s.RequestEnds(); };
    const auto stop = [](web::ServingState& s) { s.BeginStopping(); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a stop with nothing in progress", {{stop, true}}},
        {"a stop, then the requests in progress end",
         {{begin, false}, {begin, false}, {stop, false}, {end, false}, {end, true}}},
        {"requests that ended before the stop", {{begin, false}, {end, false}, {stop, true}}},
        {"a request that began after the stop and ended", {{stop, true}, {begin, true}, {end, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web::ServingState state;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            c.steps[i].act(state);
            EXPECT_EQ(state.drained.ready(), c.steps[i].drained_after);
        }
    }
}

// The last request ends on an I/O thread as the stop begins on another:
// one of the two must see the other, or the stop would wait its whole grace.
TEST(ServingState, TheLastRequestEndingAsTheStopBeginsIsNeverMissed) {
    for (int round = 0; round < 500; ++round) {
        web::ServingState state;
        state.RequestBegins();
        std::thread ending([&state] { state.RequestEnds(); });
        state.BeginStopping();
        ending.join();
        ASSERT_TRUE(state.drained.ready()) << "round " << round;
    }
}

}  // namespace
