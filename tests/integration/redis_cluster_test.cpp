// Redis Cluster, against a real cluster of three primaries on loopback made
// for each test (the pure tables and the faults are in
// tests/models/cluster_test.cpp): the slot of a key as the servers compute it, the service
// counting wherever the counter's slot lives, following MOVED and ASK while
// the slot moves from one primary to another, MOVED as an error with the
// Cluster setting off, and the start refused for a database other than 0.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/cluster.hpp"
#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

namespace net = boost::asio;
using models_testing::Mode;
using testsupport::HttpGet;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;
using namespace std::chrono_literals;

constexpr std::string_view kCounter = "hi:mirevol";

// The payload of a RESP bulk string or status reply ("" for anything else).
std::string payload(const std::string& reply) {
    if (reply.starts_with("+")) return reply.substr(1, reply.find("\r\n") - 1);
    if (!reply.starts_with("$") || reply.starts_with("$-1")) return "";
    const auto start = reply.find("\r\n") + 2;
    return reply.substr(start, std::stoul(reply.substr(1)));
}

long long integer(const std::string& reply) { return reply.starts_with(":") ? std::stoll(reply.substr(1)) : -1; }

// Three primaries, no replicas, every slot assigned.
class Cluster {
public:
    Cluster() {
        for (int i = 0; i < 3; ++i) {
            // The bus port is named: port + 10000 may be out of range or taken.
            bus_ports_.push_back(std::make_unique<testsupport::HeldPort>());
            nodes_.push_back(std::make_unique<RedisServer>(std::vector<std::string>{
                "--cluster-enabled", "yes", "--cluster-node-timeout", "2000", "--cluster-config-file", "nodes.conf",
                "--cluster-port", std::to_string(bus_ports_.back()->port())}));
        }
        std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
        for (const auto& node : nodes_) create.push_back(node->address());
        create.push_back("--cluster-yes");
        const testsupport::CommandResult made = testsupport::RunCommand(create);
        if (made.status != 0) throw std::runtime_error("cluster create failed: " + made.output);
        const bool settled = testsupport::WaitFor([&] {
            return std::all_of(nodes_.begin(), nodes_.end(), [](const auto& node) {
                return node->Command({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos;
            });
        }, 20s);
        if (!settled) throw std::runtime_error("cluster did not settle");
    }
    RedisServer& node(std::size_t i) { return *nodes_[i]; }
    std::string id(std::size_t i) { return payload(node(i).Command({"CLUSTER", "MYID"})); }
    // The node that serves the counter now: the one that does not redirect.
    std::size_t counterOwner() {
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (!node(i).Command({"GET", std::string(kCounter)}).starts_with("-MOVED")) return i;
        }
        throw std::runtime_error("no owner");
    }

private:
    std::vector<std::unique_ptr<testsupport::HeldPort>> bus_ports_;
    std::vector<std::unique_ptr<RedisServer>> nodes_;
};

// The slot of a key, against the server's own computation; hash tags
// included.
TEST(ClusterSlots, KeysHashToTheSlotTheServersCompute) {
    const testsupport::HeldPort bus;
    RedisServer redis({"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-port",
                       std::to_string(bus.port())});
    const std::vector<std::string> keys = {std::string(kCounter), "{hi:mirevol}:idem:abc", "foo", "{user1000}.following",
                                           "{user1000}.followers", "foo{}{bar}", "foo{{bar}}zap", "foo{bar}{zap}", "{}",
                                           "", "123456789", "\xff\xfe"};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(models::KeySlot(key), integer(redis.Command({"CLUSTER", "KEYSLOT", key})));
    }
}

// The map as either command gives it: every slot owned, the counter's by
// the node that serves it, and nothing but the three primaries.
TEST(ClusterMap, ShardsAndSlotsGiveTheMapTheNodesServeBy) {
    Cluster cluster;
    const std::string owner = cluster.node(cluster.counterOwner()).address();
    net::io_context ctx;
    models::RedisCluster client(
        cluster.node(0).address(), [](const std::string& address) { return models_testing::DialRoutineFor(address); },
        [](models::RedisPool::DialRoutine dial) -> std::unique_ptr<models::RedisClient> {
            return std::make_unique<models::RedisPool>(std::move(dial));
        },
        false);
    ASSERT_TRUE(models_testing::RunAwaitable(ctx, client.Refresh()));
    const std::shared_ptr<const models::SlotMap> shards = client.slot_map();
    ASSERT_TRUE(shards);

    models::RedisPool pool(models_testing::DialRoutineFor(cluster.node(1).address()));
    models::Reply reply;
    const std::string_view args[] = {"SLOTS"};
    ASSERT_TRUE(models_testing::RunAwaitable(ctx, pool.Execute("CLUSTER", args, reply)).ok());
    const base::Result<models::SlotMap> slots = models::SlotMapFromSlots(reply, "127.0.0.1");
    ASSERT_TRUE(slots.ok()) << slots.error().text;

    for (const models::SlotMap* map : {shards.get(), &slots.value()}) {
        std::vector<std::string> nodes = map->nodes;
        std::sort(nodes.begin(), nodes.end());
        std::vector<std::string> expected = {cluster.node(0).address(), cluster.node(1).address(),
                                             cluster.node(2).address()};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(nodes, expected);
        EXPECT_TRUE(std::all_of(map->owner.begin(), map->owner.end(), [](std::int16_t at) { return at >= 0; }));
        ASSERT_NE(map->OwnerOf(models::KeySlot(kCounter)), nullptr);
        EXPECT_EQ(*map->OwnerOf(models::KeySlot(kCounter)), owner);
    }
    std::size_t differing = 0;
    for (std::size_t slot = 0; slot < models::kClusterSlots; ++slot) {
        const auto at = static_cast<std::uint16_t>(slot);
        if (*shards->OwnerOf(at) != *slots.value().OwnerOf(at)) ++differing;
    }
    EXPECT_EQ(differing, 0u);
}

class ClusterServiceTest : public ::testing::TestWithParam<Mode> {
protected:
    std::string conf(const std::string& address, std::string_view extra) const {
        std::string lines = GetParam() == Mode::kPipelined ? "redisPipelining = true\n" : "";
        lines += extra;
        return testsupport::CounterConf(address, "prod", "0", lines);
    }
    static long long post(int port) {
        const auto answer = HttpPost(port, "/v1/contribution");
        return answer && answer->status == 200 ? testsupport::SuccessValue(answer->body) : -1;
    }
};

// Told a node that does not own the counter's slot, the service finds the
// owner and counts there, once per contribution from many clients; the
// readiness probe pings that owner.
TEST_P(ClusterServiceTest, ContributionsCountOnceEachOnTheNodeThatOwnsTheSlot) {
    Cluster cluster;
    const std::size_t owner = cluster.counterOwner();
    const std::size_t other = (owner + 1) % 3;
    const testsupport::HeldPort held;
    Service service(conf(cluster.node(other).address(), "redisCluster = true\nEnableAdmin = true\nAdminAddr = "
                                                        "127.0.0.1\nAdminPort = " +
                                                            std::to_string(held.port()) + "\n"));
    const int port = service.port();
    EXPECT_EQ(testsupport::ContributeConcurrently({port, port, port, port}, 20), testsupport::OneTo(80));
    EXPECT_EQ(cluster.node(owner).Command({"GET", std::string(kCounter)}), "$2\r\n80\r\n");
    const auto read = HttpGet(service.port(), "/v1/second");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, testsupport::SuccessBody(80));
    const auto ready = HttpGet(held.port(), "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "ok");
}

// With redisCoalesce on, the batches go to the owner of the counter's slot
// like single commands: every contribution counts once, from fewer commands.
TEST_P(ClusterServiceTest, CoalescedContributionsCountOnceEachOnTheOwnerFromFewerCommands) {
    Cluster cluster;
    const std::size_t owner = cluster.counterOwner();
    Service service(conf(cluster.node((owner + 1) % 3).address(), "redisCluster = true\nredisCoalesce = true\n"));
    const int port = service.port();
    EXPECT_EQ(testsupport::ContributeConcurrently(std::vector<int>(8, port), 25), testsupport::OneTo(200));
    EXPECT_EQ(cluster.node(owner).Command({"GET", std::string(kCounter)}), "$3\r\n200\r\n");
    const auto read = HttpGet(port, "/v1/second");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, testsupport::SuccessBody(200));
    const std::string stats = cluster.node(owner).Command({"INFO", "commandstats"});
    long long writes = 0;
    for (const std::string label : {"cmdstat_incr:calls=", "cmdstat_incrby:calls="}) {
        if (const auto at = stats.find(label); at != std::string::npos) writes += std::stoll(stats.substr(at + label.size()));
    }
    EXPECT_LT(writes, 200);
}

// The counter's slot moves to another primary while contributions go on:
// while it migrates, the old owner answers ASK for the key it no longer
// has and the new one takes the command after ASKING; once moved, MOVED
// sends it there. Every contribution counts once, in order.
TEST_P(ClusterServiceTest, ASlotMovingToAnotherPrimaryKeepsEveryContributionExactlyOnce) {
    Cluster cluster;
    const std::uint16_t slot = models::KeySlot(kCounter);
    const std::size_t from = cluster.counterOwner();
    const std::size_t to = (from + 1) % 3;
    Service service(conf(cluster.node(from).address(), "redisCluster = true\n"));
    long long next = 1;
    EXPECT_EQ(post(service.port()), next++);
    EXPECT_EQ(post(service.port()), next++);

    const std::string slot_text = std::to_string(slot);
    ASSERT_EQ(cluster.node(to).Command({"CLUSTER", "SETSLOT", slot_text, "IMPORTING", cluster.id(from)}), "+OK\r\n");
    ASSERT_EQ(cluster.node(from).Command({"CLUSTER", "SETSLOT", slot_text, "MIGRATING", cluster.id(to)}), "+OK\r\n");
    EXPECT_EQ(post(service.port()), next++);  // the key is still where it was
    const std::string to_port = std::to_string(cluster.node(to).port());
    ASSERT_EQ(cluster.node(from).Command({"MIGRATE", "127.0.0.1", to_port, "", "0", "5000", "KEYS", std::string(kCounter)}),
              "+OK\r\n");
    EXPECT_EQ(post(service.port()), next++);  // ASK, then ASKING and the INCR on the new owner
    EXPECT_EQ(post(service.port()), next++);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(cluster.node(i).Command({"CLUSTER", "SETSLOT", slot_text, "NODE", cluster.id(to)}), "+OK\r\n");
    }
    EXPECT_EQ(post(service.port()), next++);  // MOVED, and the map learns the new owner
    EXPECT_EQ(post(service.port()), next++);
    EXPECT_EQ(cluster.node(to).Command({"GET", std::string(kCounter)}), "$1\r\n7\r\n");
}

// With the setting off a redirection is an error reply like any other.
TEST_P(ClusterServiceTest, WithClusterOffMovedIsTheAnswer) {
    Cluster cluster;
    const std::uint16_t slot = models::KeySlot(kCounter);
    const std::size_t owner = cluster.counterOwner();
    const std::size_t other = (owner + 1) % 3;
    Service service(conf(cluster.node(other).address(), ""));
    const auto answer = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, R"({"s":5,"m":"MOVED )" + std::to_string(slot) + " " + cluster.node(owner).address() +
                                R"(","d":[]})");
}

// A Cluster has database 0 only: another one stops the start.
TEST(ClusterStart, ADatabaseOtherThanZeroStopsTheStart) {
    testsupport::Service::Options options;
    options.conf = testsupport::CounterConf("127.0.0.1:7000", "dev", "3", "redisCluster = true\n");
    options.wait_listening = false;
    Service service(std::move(options));
    EXPECT_EQ(service.process().WaitExit(10s), 1);
    EXPECT_NE(service.Stdout().find("redisCluster is on and redisDb is 3: a Redis Cluster has database 0 only; set "
                                    "redisDb = 0"),
              std::string::npos)
        << service.Stdout() << service.Stderr();
}

INSTANTIATE_TEST_SUITE_P(BothModes, ClusterServiceTest, ::testing::Values(Mode::kPool, Mode::kPipelined),
                         models_testing::ModeName);

}  // namespace
