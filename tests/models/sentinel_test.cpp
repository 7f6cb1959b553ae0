// Sentinel settings as the service reads them, and asking the Sentinels for
// the primary against scripted peers, for what a real Sentinel does not do
// on demand: stall, or answer with something that is not an address.
#include "models/sentinel.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "settings/ini.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"
#include "tests/models/models_testing.hpp"

namespace {

namespace net = boost::asio;
using models_testing::FakePeer;
using models_testing::RunAwaitable;
using namespace std::chrono_literals;

TEST(SentinelList, TakesHostPortEntriesOnly) {
    struct Case {
        std::string_view text;
        std::vector<std::string> sentinels;  // empty: the text is an error
        std::string error;
    };
    const Case cases[] = {
        {"127.0.0.1:26379", {"127.0.0.1:26379"}, ""},
        {"s1:26379, s2:26380 ,[::1]:26381", {"s1:26379", "s2:26380", "[::1]:26381"}, ""},
        {"s1:26379,", {}, R"(redisSentinels = "s1:26379," has an empty entry)"},
        {"", {}, R"(redisSentinels = "" has an empty entry)"},
        {"s1", {}, R"(redisSentinels = "s1": entry "s1" is not host:port)"},
        {":26379", {}, R"(redisSentinels = ":26379": entry ":26379" is not host:port)"},
        {"::1:26379", {}, R"(redisSentinels = "::1:26379": entry "::1:26379" is not host:port)"},
        {"/run/sentinel.sock", {}, R"(redisSentinels = "/run/sentinel.sock": entry "/run/sentinel.sock" is not host:port)"},
        {"s1:0", {}, R"(redisSentinels = "s1:0": entry "s1:0" has no port from 1 to 65535)"},
        {"s1:65536", {}, R"(redisSentinels = "s1:65536": entry "s1:65536" has no port from 1 to 65535)"},
        {"s1:2637x", {}, R"(redisSentinels = "s1:2637x": entry "s1:2637x" has no port from 1 to 65535)"},
        {"s1:", {}, R"(redisSentinels = "s1:": entry "s1:" has no port from 1 to 65535)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = models::ParseSentinelList(c.text);
        if (c.sentinels.empty()) {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().text, c.error);
        } else {
            ASSERT_TRUE(parsed.ok()) << parsed.error().text;
            EXPECT_EQ(parsed.value(), c.sentinels);
        }
    }
}

TEST(SentinelSettings, TheKeysGoTogether) {
    struct Case {
        std::string conf;
        std::string error;  // "": read without error
        std::size_t sentinels = 0;
    };
    const Case cases[] = {
        {"redisAddress = 127.0.0.1:6379\n", "", 0},
        {"redisSentinels = a:1,b:2\nredisSentinelMaster = mymaster\n", "", 2},
        {"redisSentinels = a:1\n",
         "redisSentinels is set but redisSentinelMaster is not: the Sentinels are asked for the primary by its name"},
        {"redisSentinelMaster = mymaster\n",
         "redisSentinelMaster is set but redisSentinels is not: name the Sentinels to ask (host:port, "
         "comma-separated)"},
        {"redisSentinels = a:1\nredisSentinelMaster = mymaster\nredisCluster = true\n",
         "redisSentinels is set and redisCluster is on: a Redis Cluster fails over by itself, without Sentinel; set "
         "one or the other"},
        {"redisSentinels = a:1,b\nredisSentinelMaster = mymaster\n",
         R"(redisSentinels = "a:1,b": entry "b" is not host:port)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        settings::ResetForTest();
        const auto parsed = settings::ParseIniText(c.conf, "app.conf");
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        const settings::Store store(parsed.value());
        const auto read = models::ReadSentinelOptions(store);
        if (!c.error.empty()) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(read.ok()) << read.error().text;
        EXPECT_EQ(read.value().sentinels.size(), c.sentinels);
    }
    settings::ResetForTest();
}

models::DialTarget sentinelAt(const std::string& address) {
    return models::DialTarget{address, "", "", "", {}, {}, true};
}

// A Sentinel that answers get-master-addr-by-name with `reply`, and says how
// often it was asked.
FakePeer::Responder answering(std::string reply, std::shared_ptr<int> asked) {
    return [reply = std::move(reply), asked](const std::vector<std::string>& command) {
        if (!command.empty() && command[0] == "SENTINEL") ++*asked;
        return FakePeer::Answer{reply};
    };
}

// One that stalls, one that answers with garbage and one that does not know
// the name: each is passed over in turn, the stalled one within the limits
// handed in, and the request fails with the text that names the master.
TEST(SentinelAsk, PassesOverStalledGarbledAndIgnorantSentinels) {
    net::io_context ctx;
    FakePeer stalled(ctx, [](const std::vector<std::string>&) { return FakePeer::Answer{"", FakePeer::Then::kSilent}; });
    auto garbled_asked = std::make_shared<int>(0);
    FakePeer garbled(ctx, answering("*2\r\n$9\r\n127.0.0.1\r\n$4\r\nport\r\n", garbled_asked));
    auto ignorant_asked = std::make_shared<int>(0);
    FakePeer ignorant(ctx, answering("*-1\r\n", ignorant_asked));
    auto resolver = std::make_shared<models::SentinelResolver>(
        "mymaster",
        std::vector<models::DialTarget>{sentinelAt(stalled.address()), sentinelAt(garbled.address()),
                                        sentinelAt(ignorant.address())},
        [](const std::string&) -> models::RedisPool::DialRoutine { return {}; });
    const models::DialLimits limits{200ms, 200ms};
    const auto asked = RunAwaitable(ctx, resolver->Ask(limits));
    ASSERT_FALSE(asked.ok());
    EXPECT_EQ(asked.error().text, R"(redis: no sentinel answered for master "mymaster")");
    EXPECT_EQ(*garbled_asked, 1);
    EXPECT_EQ(*ignorant_asked, 1);
    ASSERT_EQ(stalled.received().size(), 1u);
    EXPECT_EQ(stalled.received()[0], "*3\r\n$8\r\nSENTINEL\r\n$23\r\nget-master-addr-by-name\r\n$8\r\nmymaster\r\n");

    // The same resolver through the dial routine: the request's text.
    const auto dialled = RunAwaitable(ctx, resolver->Dial(limits));
    ASSERT_FALSE(dialled.ok());
    EXPECT_EQ(dialled.error().text, R"(redis: no sentinel answered for master "mymaster")");
}

// The Sentinel that answered is asked first next time; an IPv6 address comes
// back in brackets, ready to dial.
TEST(SentinelAsk, AsksTheOneThatAnsweredFirst) {
    net::io_context ctx;
    auto down_asked = std::make_shared<int>(0);
    FakePeer garbled(ctx, answering("+OK\r\n", down_asked));
    auto answered = std::make_shared<int>(0);
    FakePeer knowing(ctx, answering("*2\r\n$3\r\n::1\r\n$4\r\n6380\r\n", answered));
    auto resolver = std::make_shared<models::SentinelResolver>(
        "m", std::vector<models::DialTarget>{sentinelAt(garbled.address()), sentinelAt(knowing.address())},
        [](const std::string&) -> models::RedisPool::DialRoutine { return {}; });
    const models::DialLimits limits{1s, 1s};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto asked = RunAwaitable(ctx, resolver->Ask(limits));
        ASSERT_TRUE(asked.ok()) << asked.error().text;
        EXPECT_EQ(asked.value(), "[::1]:6380");
    }
    EXPECT_EQ(*down_asked, 1);
    EXPECT_EQ(*answered, 2);
}

}  // namespace
