// Connections holding budgeted bytes: when room is needed, those silent
// longest go first, only those silent long enough, and only as many as make
// the room.
#include "web/http/quiet_holders.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = web::QuietHolders::Clock;

struct FakeHolder final : web::QuietHolder {
    explicit FakeHolder(std::string n, std::vector<std::string>& log) : name(std::move(n)), evicted(log) {}
    void Evict() override { evicted.push_back(name); }
    std::string name;
    std::vector<std::string>& evicted;
};

TEST(QuietHolders, TheLongestSilentGoFirstAndOnlyAsManyAsMakeRoom) {
    const Clock::time_point t0 = Clock::now();
    struct Case {
        const char* name;
        std::size_t bytes;        // room wanted
        Clock::duration quiet;    // silence that makes a holder evictable, counted back from t0 + 10 s
        std::vector<std::string> evicted;
    };
    // a: active at t0 + 0 s holding 100; b at +1 s, 200; c at +2 s, 300;
    // then a is active again at +3 s, which puts it last.
    const Case cases[] = {
        {"one holder is enough", 150, 5s, {"b"}},
        {"more room takes more, oldest first", 400, 5s, {"b", "c"}},
        {"more than all of them hold", 10000, 5s, {"b", "c", "a"}},
        {"only the silent go", 10000, 7500ms, {"b", "c"}},
        {"nobody silent long enough", 10, 9s, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        web::QuietHolders list;
        FakeHolder a("a", log);
        FakeHolder b("b", log);
        FakeHolder d("c", log);
        list.Hold(a, 100, t0);
        list.Hold(b, 200, t0 + 1s);
        list.Hold(d, 300, t0 + 2s);
        list.Hold(a, 100, t0 + 3s);
        list.EvictQuiet(c.bytes, t0 + 10s - c.quiet);
        EXPECT_EQ(log, c.evicted);
        list.Drop(a);
        list.Drop(b);
        list.Drop(d);
    }
}

TEST(QuietHolders, DroppedAndEvictedHoldersAreOffTheList) {
    std::vector<std::string> log;
    web::QuietHolders list;
    FakeHolder a("a", log);
    FakeHolder b("b", log);
    const Clock::time_point t0 = Clock::now();
    list.Hold(a, 100, t0);
    list.Hold(b, 100, t0);
    list.Drop(a);
    list.Drop(a);  // twice is harmless
    EXPECT_EQ(list.EvictQuiet(1000, t0 + 1s), 100u);
    EXPECT_EQ(log, std::vector<std::string>{"b"});
    // Evicted once is off the list: the close is never asked for twice.
    EXPECT_EQ(list.EvictQuiet(1000, t0 + 1s), 0u);
    EXPECT_EQ(log.size(), 1u);
}

}  // namespace
