// Connections holding budgeted bytes: when room is needed, those silent
// longest go first, only those silent long enough, and only as many as make
// the room.
#include "web/http/quiet_holders.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = web::QuietHolders::Clock;

struct FakeHolder final : web::QuietHolder {
    explicit FakeHolder(std::string n, std::vector<std::string>& log) : name(std::move(n)), evicted(log) {}
    void Evict(std::uint64_t turn) override {
        evicted.push_back(name);
        decided_in = turn;
    }
    // What the holder's thread finds when the eviction arrives.
    bool evictionStillStands() const { return StillTurn(decided_in); }
    std::string name;
    std::vector<std::string>& evicted;
    std::uint64_t decided_in = 0;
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

// An eviction is carried out later on the holder's own thread: if the client
// spoke in between (its connection held again for the next read, or stopped
// holding because its request is complete), the eviction must not cut it.
TEST(QuietHolders, AnEvictionDecidedBeforeTheHolderSpokeAgainIsStale) {
    struct Case {
        const char* name;
        void (*between)(web::QuietHolders&, FakeHolder&, Clock::time_point);
        bool stands;
    };
    const Case cases[] = {
        {"nothing happened since", [](web::QuietHolders&, FakeHolder&, Clock::time_point) {}, true},
        {"held again for the next read",
         [](web::QuietHolders& list, FakeHolder& h, Clock::time_point t) { list.Hold(h, 100, t); }, false},
        {"its request complete", [](web::QuietHolders& list, FakeHolder& h, Clock::time_point) { list.Drop(h); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        web::QuietHolders list;
        FakeHolder a("a", log);
        const Clock::time_point t0 = Clock::now();
        list.Hold(a, 100, t0);
        ASSERT_EQ(list.EvictQuiet(100, t0 + 1s), 100u);
        c.between(list, a, t0 + 2s);
        EXPECT_EQ(a.evictionStillStands(), c.stands);
        list.Drop(a);
    }
    // Once it held again, a new decision about it stands.
    std::vector<std::string> log;
    web::QuietHolders list;
    FakeHolder a("a", log);
    const Clock::time_point t0 = Clock::now();
    list.Hold(a, 100, t0);
    list.Hold(a, 100, t0 + 1s);
    ASSERT_EQ(list.EvictQuiet(100, t0 + 2s), 100u);
    EXPECT_TRUE(a.evictionStillStands());
    EXPECT_EQ(log, std::vector<std::string>{"a"});
}

}  // namespace
