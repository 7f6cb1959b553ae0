// Redis Cluster without a cluster: the pure tables (the slot of a key, the
// key a command is routed by, redirections, the slot map from either reply)
// and the client against scripted peers on loopback for what a healthy
// cluster does not do on demand: MOVED back and forth for ever, a primary
// cutting its connection and the map moving on, MOVED to a node never seen,
// nodes that no map names any more, and idle connections past their time.
#include "models/cluster.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/models/models_testing.hpp"

namespace {

namespace net = boost::asio;
using models_testing::FakePeer;
using models_testing::Mode;
using models_testing::RunAwaitable;
using namespace std::chrono_literals;

// ---- the pure tables ---------------------------------------------------------

// The slots a Redis server's CLUSTER KEYSLOT gives for these keys.
TEST(ClusterSlots, KeysHashToTheSlotsRedisGives) {
    struct Case {
        std::string_view key;
        std::uint16_t slot;
    };
    constexpr Case kCases[] = {
        {"hi:mirevol", 747},           {"{hi:mirevol}:idem:abc", 747}, {"foo", 12182},
        {"{user1000}.following", 3443}, {"{user1000}.followers", 3443}, {"foo{}{bar}", 8363},
        {"foo{{bar}}zap", 4015},        {"foo{bar}{zap}", 5061},        {"{}", 15257},
        {"", 0},                        {"123456789", 12739},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(models::KeySlot(c.key), c.slot);
    }
}

TEST(ClusterSlots, CommandsAreRoutedByTheirKey) {
    struct Case {
        std::string_view command;
        std::vector<std::string_view> args;
        std::optional<std::string_view> key;
    };
    const Case cases[] = {
        {"INCR", {"hi:mirevol"}, "hi:mirevol"},
        {"get", {"a", "b"}, "a"},
        {"EVALSHA", {"abc", "1", "k", "v"}, "k"},
        {"eval", {"return 1", "0"}, std::nullopt},
        {"EVAL", {"return 1", "x", "k"}, std::nullopt},
        {"EVAL", {"return 1", "1"}, std::nullopt},
        {"PING", {}, std::nullopt},
        {"cluster", {"SHARDS"}, std::nullopt},
        {"AUTH", {"secret"}, std::nullopt},
        {"SELECT", {"0"}, std::nullopt},
        {"INCR", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(models::RoutingKey(c.command, c.args), c.key);
    }
}

TEST(ClusterSlots, RedirectionsAreReadFromTheErrorTextOnly) {
    struct Case {
        std::string_view text;
        bool redirect;
        bool ask;
        int slot;
        std::string_view address;
    };
    const Case cases[] = {
        {"MOVED 3999 127.0.0.1:6381", true, false, 3999, "127.0.0.1:6381"},
        {"ASK 16383 [::1]:7002", true, true, 16383, "[::1]:7002"},
        {"MOVED 16384 127.0.0.1:6381", false, false, 0, ""},  // no such slot
        {"MOVED 12 ", false, false, 0, ""},
        {"MOVED x 127.0.0.1:1", false, false, 0, ""},
        {"ERR MOVED 1 127.0.0.1:1", false, false, 0, ""},
        {"WRONGTYPE Operation against a key holding the wrong kind of value", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = models::ParseRedirection(c.text);
        ASSERT_EQ(parsed.has_value(), c.redirect);
        if (!parsed) continue;
        EXPECT_EQ(parsed->ask, c.ask);
        EXPECT_EQ(parsed->slot, c.slot);
        EXPECT_EQ(parsed->address, c.address);
    }
}

// A reply as the server's bytes give it.
models::Reply parse(std::string_view bytes) {
    models::ReplyParser parser;
    parser.Reset();
    const auto progress = parser.Feed(bytes);
    EXPECT_EQ(progress.status, models::ReplyParser::Status::kDone);
    return parser.reply();
}

std::string bulk(std::string_view text) { return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n"; }

// One CLUSTER SHARDS node entry, as a flat name/value array.
std::string shardNode(std::string_view endpoint, std::string_view ip, int port, std::optional<int> tls_port,
                      std::string_view role, std::string_view health) {
    std::string fields = bulk("endpoint") + bulk(endpoint) + bulk("ip") + bulk(ip) + bulk("port") + ":" +
                         std::to_string(port) + "\r\n" + bulk("role") + bulk(role) + bulk("health") + bulk(health);
    int count = 10;
    if (tls_port) {
        fields += bulk("tls-port") + ":" + std::to_string(*tls_port) + "\r\n";
        count += 2;
    }
    return "*" + std::to_string(count) + "\r\n" + fields;
}

std::string shard(std::vector<std::pair<int, int>> ranges, std::vector<std::string> nodes) {
    std::string slots = "*" + std::to_string(ranges.size() * 2) + "\r\n";
    for (const auto& [first, last] : ranges) slots += ":" + std::to_string(first) + "\r\n:" + std::to_string(last) + "\r\n";
    std::string listed = "*" + std::to_string(nodes.size()) + "\r\n";
    for (const std::string& node : nodes) listed += node;
    return "*4\r\n" + bulk("slots") + slots + bulk("nodes") + listed;
}

// Who owns which slot in a map, as "first-last address" runs.
std::vector<std::string> runs(const models::SlotMap& map) {
    std::vector<std::string> out;
    std::size_t first = 0;
    for (std::size_t slot = 1; slot <= models::kClusterSlots; ++slot) {
        if (slot < models::kClusterSlots && map.owner[slot] == map.owner[first]) continue;
        const std::string* owner = map.OwnerOf(static_cast<std::uint16_t>(first));
        out.push_back(std::to_string(first) + "-" + std::to_string(slot - 1) + " " + (owner ? *owner : "-"));
        first = slot;
    }
    return out;
}

TEST(ClusterMap, ShardsGiveThePrimariesThatServe) {
    // A failed primary gives way to its promoted replica; a shard with no
    // healthy primary has no owner; a node without an endpoint of its own
    // is reached at its ip, else at the host the map came from.
    const std::string reply =
        "*3\r\n" +
        shard({{0, 5460}}, {shardNode("10.0.0.1", "10.0.0.1", 7001, 8001, "master", "online"),
                            shardNode("10.0.0.4", "10.0.0.4", 7004, 8004, "replica", "online")}) +
        shard({{5461, 10922}}, {shardNode("?", "10.0.0.2", 7002, std::nullopt, "master", "fail"),
                                shardNode("", "", 7005, std::nullopt, "master", "online")}) +
        shard({{10923, 16000}, {16001, 16383}}, {shardNode("::1", "::1", 7003, std::nullopt, "replica", "online")});
    const models::Reply parsed = parse(reply);

    const base::Result<models::SlotMap> plain = models::SlotMapFromShards(parsed, false, "seed.example");
    ASSERT_TRUE(plain.ok()) << plain.error().text;
    EXPECT_EQ(runs(plain.value()), (std::vector<std::string>{"0-5460 10.0.0.1:7001", "5461-10922 seed.example:7005",
                                                             "10923-16383 -"}));
    const base::Result<models::SlotMap> tls = models::SlotMapFromShards(parsed, true, "seed.example");
    ASSERT_TRUE(tls.ok()) << tls.error().text;
    EXPECT_EQ(runs(tls.value()), (std::vector<std::string>{"0-5460 10.0.0.1:8001", "5461-10922 seed.example:7005",
                                                           "10923-16383 -"}));
}

TEST(ClusterMap, SlotsGiveThePrimaryOfEachRange) {
    const models::Reply parsed = parse(
        "*3\r\n"
        "*4\r\n:0\r\n:100\r\n*3\r\n$8\r\n10.0.0.1\r\n:7001\r\n$2\r\nid\r\n*2\r\n$8\r\n10.0.0.4\r\n:7004\r\n"
        "*3\r\n:101\r\n:16000\r\n*2\r\n$3\r\n::1\r\n:7002\r\n"
        "*3\r\n:16001\r\n:16383\r\n*2\r\n$0\r\n\r\n:7003\r\n");
    const base::Result<models::SlotMap> map = models::SlotMapFromSlots(parsed, "seed.example");
    ASSERT_TRUE(map.ok()) << map.error().text;
    EXPECT_EQ(runs(map.value()), (std::vector<std::string>{"0-100 10.0.0.1:7001", "101-16000 [::1]:7002",
                                                           "16001-16383 seed.example:7003"}));
}

TEST(ClusterMap, RepliesOfAnotherShapeAreRefused) {
    const std::string_view replies[] = {
        "+OK\r\n",
        "*1\r\n*3\r\n:0\r\n:16384\r\n*2\r\n$1\r\nh\r\n:1\r\n",        // no such slot
        "*1\r\n*3\r\n:10\r\n:9\r\n*2\r\n$1\r\nh\r\n:1\r\n",           // backwards
        "*1\r\n*3\r\n:0\r\n:1\r\n*2\r\n$1\r\nh\r\n$1\r\nx\r\n",       // no port
        "*1\r\n*2\r\n:0\r\n:1\r\n",                                   // no primary
    };
    for (const std::string_view reply : replies) {
        SCOPED_TRACE(reply);
        const base::Result<models::SlotMap> map = models::SlotMapFromSlots(parse(reply), "h");
        ASSERT_FALSE(map.ok());
        EXPECT_EQ(map.error().text, "redis cluster: unexpected slot map reply");
    }
    const base::Result<models::SlotMap> shards = models::SlotMapFromShards(parse("*1\r\n*2\r\n$5\r\nslots\r\n*0\r\n"), false, "h");
    ASSERT_FALSE(shards.ok());
    EXPECT_EQ(shards.error().text, "redis cluster: unexpected slot map reply");
}

// ---- the client against scripted nodes ---------------------------------------

// A node of a make-believe cluster: CLUSTER SHARDS is unknown to it, CLUSTER
// SLOTS answers with `slots`, AUTH and SELECT with +OK, and every other
// command as `command` says (counted in `commands`).
struct Script {
    std::string slots = "-ERR no map here\r\n";
    std::function<FakePeer::Answer(const std::vector<std::string>&)> command = [](const auto&) {
        return FakePeer::Answer{"-ERR not scripted\r\n"};
    };
    int commands = 0;
};

FakePeer::Responder scripted(std::shared_ptr<Script> script) {
    return [script](const std::vector<std::string>& command) -> FakePeer::Answer {
        if (command.empty()) return {"-ERR empty\r\n"};
        if (command[0] == "AUTH" || command[0] == "SELECT") return {"+OK\r\n"};
        if (command[0] == "CLUSTER" && command.size() == 2 && command[1] == "SHARDS") {
            return {"-ERR unknown subcommand 'SHARDS'\r\n"};
        }
        if (command[0] == "CLUSTER" && command.size() == 2 && command[1] == "SLOTS") return {script->slots};
        ++script->commands;
        return script->command(command);
    };
}

// CLUSTER SLOTS naming `address` ("127.0.0.1:port") for every slot.
std::string allSlotsTo(const std::string& address) {
    const std::string port = address.substr(address.rfind(':') + 1);
    return "*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + port + "\r\n";
}

std::string moved(const std::string& address) { return "-MOVED 747 " + address + "\r\n"; }

// Waits (on the context, letting everything else run) until `condition`
// holds; false when it never did within a generous bound.
net::awaitable<bool> eventually(std::function<bool()> condition) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (int i = 0; i < 1000; ++i) {
        if (condition()) co_return true;
        timer.expires_after(5ms);
        co_await timer.async_wait(net::use_awaitable);
    }
    co_return condition();
}

net::awaitable<bool> pause(std::chrono::milliseconds how_long) {
    net::steady_timer timer(co_await net::this_coro::executor, how_long);
    co_await timer.async_wait(net::use_awaitable);
    co_return true;
}

class ClusterClientTest : public ::testing::TestWithParam<Mode> {
protected:
    // Three scripted nodes; `a` is the configured one.
    ClusterClientTest()
        : a_(std::make_shared<Script>()),
          b_(std::make_shared<Script>()),
          c_(std::make_shared<Script>()),
          peer_a_(ctx_, scripted(a_)),
          peer_b_(ctx_, scripted(b_)),
          peer_c_(ctx_, scripted(c_)) {}

    // Node clients in the mode under test, with short deadlines and the idle
    // time given; routines_made_ counts the dial routines made, by address.
    std::unique_ptr<models::RedisCluster> makeCluster(std::chrono::nanoseconds idle_timeout = 180s) {
        const Mode mode = GetParam();
        return std::make_unique<models::RedisCluster>(
            peer_a_.address(),
            [made = routines_made_](const std::string& address) {
                ++(*made)[address];
                return models_testing::DialRoutineFor(address);
            },
            [mode, idle_timeout](models::RedisPool::DialRoutine dial) -> std::unique_ptr<models::RedisClient> {
                if (mode == Mode::kPipelined) {
                    models::PipelineLimits limits;
                    limits.dial = models_testing::kShortDeadlines;
                    limits.idle_timeout = idle_timeout;
                    return std::make_unique<models::RedisPipeline>(std::move(dial), &std::chrono::steady_clock::now,
                                                                   limits);
                }
                models::RedisPoolLimits limits;
                limits.dial = models_testing::kShortDeadlines;
                limits.idle_timeout = idle_timeout;
                return std::make_unique<models::RedisPool>(std::move(dial), &std::chrono::steady_clock::now, limits);
            },
            false);
    }

    // GET of the counter's key through the cluster: "value N" or the error's text.
    std::string get(models::RedisCluster& cluster) {
        return models_testing::OutcomeText(RunAwaitable(ctx_, models::RunCounterCommand(cluster, "GET", "hi:mirevol")));
    }

    net::io_context ctx_;
    std::shared_ptr<std::map<std::string, int>> routines_made_ = std::make_shared<std::map<std::string, int>>();
    std::shared_ptr<Script> a_, b_, c_;
    FakePeer peer_a_, peer_b_, peer_c_;
};

TEST_P(ClusterClientTest, MovedBackAndForthEndsAfterFiveSends) {
    a_->command = [this](const auto&) { return FakePeer::Answer{moved(peer_b_.address())}; };
    b_->command = [this](const auto&) { return FakePeer::Answer{moved(peer_a_.address())}; };
    const auto cluster = makeCluster();
    EXPECT_EQ(get(*cluster), "redis cluster: too many redirections");
    EXPECT_EQ(a_->commands, 3);
    EXPECT_EQ(b_->commands, 2);
}

TEST_P(ClusterClientTest, MovedToANodeNeverSeenIsFollowedOnce) {
    a_->slots = allSlotsTo(peer_a_.address());
    a_->command = [this](const auto&) { return FakePeer::Answer{moved(peer_b_.address())}; };
    b_->command = [](const auto&) { return FakePeer::Answer{":5\r\n"}; };
    const auto cluster = makeCluster();
    ASSERT_TRUE(RunAwaitable(ctx_, cluster->Refresh()));
    EXPECT_EQ(get(*cluster), "value 5");
    EXPECT_EQ(a_->commands, 1);
    EXPECT_EQ(b_->commands, 1);
}

TEST_P(ClusterClientTest, ACutConnectionReloadsTheMapAndTheNextCommandGoesToTheNewOwner) {
    a_->slots = allSlotsTo(peer_b_.address());
    b_->command = [this](const auto&) {
        // The first GET is answered; at the second the primary goes away.
        return b_->commands == 1 ? FakePeer::Answer{":1\r\n"} : FakePeer::Answer{"", FakePeer::Then::kClose};
    };
    c_->command = [](const auto&) { return FakePeer::Answer{":2\r\n"}; };
    const auto cluster = makeCluster();
    ASSERT_TRUE(RunAwaitable(ctx_, cluster->Refresh()));
    EXPECT_EQ(get(*cluster), "value 1");
    RunAwaitable(ctx_, pause(150ms));  // past the least gap between two loads
    a_->slots = allSlotsTo(peer_c_.address());
    EXPECT_EQ(get(*cluster), "EOF");
    ASSERT_TRUE(RunAwaitable(ctx_, eventually([&] {
        const auto map = cluster->slot_map();
        return map && *map->OwnerOf(747) == peer_c_.address();
    })));
    EXPECT_EQ(get(*cluster), "value 2");
    // The former owner is named by no map any more: gone with its connection.
    EXPECT_EQ(cluster->node_count(), 2u);
    EXPECT_EQ(cluster->figures().open, 2);
}

TEST_P(ClusterClientTest, ANodeNoMapNamesIsRetiredOnceItsCommandEnds) {
    a_->slots = allSlotsTo(peer_b_.address());
    b_->command = [this](const auto&) {
        // The second GET is never answered: it is in flight while B is retired.
        return b_->commands == 1 ? FakePeer::Answer{":1\r\n"} : FakePeer::Answer{"", FakePeer::Then::kSilent};
    };
    const auto cluster = makeCluster();
    ASSERT_TRUE(RunAwaitable(ctx_, cluster->Refresh()));
    EXPECT_EQ(get(*cluster), "value 1");
    EXPECT_EQ(cluster->node_count(), 2u);  // the configured node, which gave the map, and B
    const std::uint64_t dials = cluster->figures().dials;

    std::optional<std::string> in_flight;
    net::co_spawn(
        ctx_,
        [&]() -> net::awaitable<void> {
            in_flight = models_testing::OutcomeText(co_await models::RunCounterCommand(*cluster, "GET", "hi:mirevol"));
        },
        net::detached);
    ASSERT_TRUE(RunAwaitable(ctx_, eventually([&] { return b_->commands == 2; })));
    a_->slots = allSlotsTo(peer_c_.address());
    ASSERT_TRUE(RunAwaitable(ctx_, cluster->Refresh()));
    EXPECT_EQ(cluster->node_count(), 2u);  // B still carries the GET
    ASSERT_TRUE(RunAwaitable(ctx_, eventually([&] { return in_flight.has_value(); })));
    ASSERT_EQ(peer_b_.clients().size(), 1u);
    EXPECT_EQ(*in_flight, "read tcp " + peer_b_.clients()[0] + "->" + peer_b_.address() + ": i/o timeout");
    ASSERT_TRUE(RunAwaitable(ctx_, eventually([&] { return cluster->figures().open == 1; })));
    EXPECT_EQ(cluster->node_count(), 1u);  // only the configured node: C has not been needed yet
    EXPECT_EQ(cluster->figures().dials, dials);  // B's counts stay in the totals
}

// The limit the in-use figure is read against: every live node's pool and
// its pool for ASKING (50 and 8 connections), none at all with pipelined
// nodes, whose connections are not what runs out.
TEST_P(ClusterClientTest, TheConnectionLimitIsTheLiveNodesTogether) {
    a_->slots = allSlotsTo(peer_b_.address());
    b_->command = [](const auto&) { return FakePeer::Answer{":1\r\n"}; };
    const auto cluster = makeCluster();
    ASSERT_TRUE(RunAwaitable(ctx_, cluster->Refresh()));
    EXPECT_EQ(get(*cluster), "value 1");
    ASSERT_EQ(cluster->node_count(), 2u);
    const int per_node = GetParam() == Mode::kPool ? 50 + 8 : 0;
    EXPECT_EQ(cluster->figures().open_limit, 2 * per_node);
    // B, named by no map any more, leaves the limit with its connections.
    a_->slots = allSlotsTo(peer_c_.address());
    ASSERT_TRUE(RunAwaitable(ctx_, cluster->Refresh()));
    ASSERT_TRUE(RunAwaitable(ctx_, eventually([&] { return cluster->node_count() == 1; })));
    EXPECT_EQ(cluster->figures().open_limit, per_node);
}

TEST_P(ClusterClientTest, IdleConnectionsCloseWhenTheirTimePassesUnused) {
    a_->slots = allSlotsTo(peer_b_.address());
    b_->command = [](const auto&) { return FakePeer::Answer{":1\r\n"}; };
    const auto cluster = makeCluster(100ms);
    ASSERT_TRUE(RunAwaitable(ctx_, cluster->Refresh()));
    EXPECT_EQ(get(*cluster), "value 1");
    EXPECT_EQ(cluster->figures().open, 2);  // the map's connection to A, the GET's to B
    RunAwaitable(ctx_, pause(400ms));
    const models::ClientFigures figures = cluster->figures();
    EXPECT_EQ(figures.open, 0);
    EXPECT_EQ(figures.stale_pruned, 2u);
    EXPECT_EQ(get(*cluster), "value 1");  // dialled afresh
}

// A node's dial routine (with TLS, its context and the files read for it)
// is made once, with the node, and readiness dials through the same one.
TEST_P(ClusterClientTest, EachNodesDialRoutineIsMadeOnceAndServesReadinessToo) {
    a_->slots = allSlotsTo(peer_b_.address());
    b_->command = [](const auto&) { return FakePeer::Answer{":1\r\n"}; };
    const auto cluster = makeCluster();
    ASSERT_TRUE(RunAwaitable(ctx_, cluster->Refresh()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get(*cluster), "value 1");
        const std::string owner = RunAwaitable(ctx_, cluster->OwnerAddress("hi:mirevol"));
        EXPECT_EQ(owner, peer_b_.address());
        auto dialled = RunAwaitable(ctx_, cluster->DialRoutineOf(owner)(models_testing::kShortDeadlines));
        ASSERT_TRUE(dialled.ok()) << dialled.error().text;
        dialled.value()->Close();
    }
    EXPECT_EQ(*routines_made_, (std::map<std::string, int>{{peer_a_.address(), 1}, {peer_b_.address(), 1}}));
}

INSTANTIATE_TEST_SUITE_P(BothModes, ClusterClientTest, ::testing::Values(Mode::kPool, Mode::kPipelined),
                         models_testing::ModeName);

}  // namespace
