// What Cluster failovers leave behind: the primaries come back under 20 new
// addresses in turn, and afterwards the process holds only what the nodes a
// map still names need, and once the idle time (short here, passed in) has
// gone by unused, no connection at all. The nodes are scripted peers in a
// child process, so that the descriptors counted are the client's alone.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/cluster.hpp"
#include "models/idle_timer.hpp"
#include "tests/models/models_testing.hpp"

namespace {

namespace net = boost::asio;
using models_testing::FakePeer;
using models_testing::Mode;
using models_testing::RunAwaitable;
using namespace std::chrono_literals;

constexpr int kFailovers = 20;
constexpr auto kIdleTimeout = 300ms;

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own
}

std::string allSlotsTo(std::uint16_t port) {
    return "*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + std::to_string(port) + "\r\n";
}

// The child: the configured node and kFailovers + 1 primaries on loopback.
// "FAILOVER i" (to the configured node) makes primary i the owner of every
// slot; every node's map says so, and any other primary answers MOVED.
[[noreturn]] void serveNodes(int ports_out) {
    net::io_context ctx;
    auto current = std::make_shared<std::size_t>(0);
    auto ports = std::make_shared<std::vector<std::uint16_t>>();
    std::vector<std::unique_ptr<FakePeer>> peers;
    for (int i = 0; i <= kFailovers + 1; ++i) {
        const std::size_t primary = static_cast<std::size_t>(i) - 1;  // the seed (i == 0) is no primary
        peers.push_back(std::make_unique<FakePeer>(ctx, [=](const std::vector<std::string>& command) {
            const std::string owner = "127.0.0.1:" + std::to_string((*ports)[*current + 1]);
            if (command[0] == "AUTH" || command[0] == "SELECT") return FakePeer::Answer{"+OK\r\n"};
            if (command[0] == "CLUSTER" && command[1] == "SHARDS") return FakePeer::Answer{"-ERR unknown subcommand\r\n"};
            if (command[0] == "CLUSTER") return FakePeer::Answer{allSlotsTo((*ports)[*current + 1])};
            if (command[0] == "FAILOVER") {
                *current = std::stoul(command[1]);
                return FakePeer::Answer{"+OK\r\n"};
            }
            if (i > 0 && primary == *current) return FakePeer::Answer{":1\r\n"};
            return FakePeer::Answer{"-MOVED 747 " + owner + "\r\n"};
        }));
        ports->push_back(static_cast<std::uint16_t>(std::stoi(peers.back()->address().substr(10))));
    }
    const auto written = write(ports_out, ports->data(), ports->size() * sizeof(std::uint16_t));
    close(ports_out);
    if (written < 0) _exit(1);
    auto guard = net::make_work_guard(ctx);
    ctx.run();
    _exit(0);
}

net::awaitable<bool> pause(std::chrono::milliseconds how_long) {
    net::steady_timer timer(co_await net::this_coro::executor, how_long);
    co_await timer.async_wait(net::use_awaitable);
    co_return true;
}

class ClusterChurnTest : public ::testing::TestWithParam<Mode> {};

TEST_P(ClusterChurnTest, AfterTwentyFailoversOnlyTheLiveNodesKeepAnything) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    struct Child {
        pid_t pid = fork();
        ~Child() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    } child;
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        close(pipe_ends[0]);
        serveNodes(pipe_ends[1]);
    }
    close(pipe_ends[1]);
    std::array<std::uint16_t, kFailovers + 2> ports{};
    const auto got = read(pipe_ends[0], ports.data(), sizeof(ports));
    close(pipe_ends[0]);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(ports)));
    const auto address = [&](std::size_t i) { return "127.0.0.1:" + std::to_string(ports[i]); };

    net::io_context ctx;
    const net::steady_timer reactor(ctx);  // the context's own descriptors, open from here on
    const net::steady_timer idle_timers(models::IdleTimerExecutor());  // and the idle timers' context's
    const int at_start = openDescriptors();
    const Mode mode = GetParam();
    {
        models::RedisCluster cluster(
            address(0), [](const std::string& node) { return models_testing::DialRoutineFor(node); },
            [mode](models::RedisPool::DialRoutine dial) -> std::unique_ptr<models::RedisClient> {
                if (mode == Mode::kPipelined) {
                    models::PipelineLimits limits;
                    limits.idle_timeout = kIdleTimeout;
                    return std::make_unique<models::RedisPipeline>(std::move(dial), &std::chrono::steady_clock::now,
                                                                   limits);
                }
                models::RedisPoolLimits limits;
                limits.idle_timeout = kIdleTimeout;
                return std::make_unique<models::RedisPool>(std::move(dial), &std::chrono::steady_clock::now, limits);
            },
            false);
        const auto failover = [&](int to) {
            // A connection of its own, closed at once: not counted below.
            models::RedisPool control(models_testing::DialRoutineFor(address(0)));
            models::Reply reply;
            const std::string number = std::to_string(to);
            const std::string_view args[] = {number};
            ASSERT_TRUE(RunAwaitable(ctx, control.Execute("FAILOVER", args, reply)).ok());
        };
        const auto get = [&] {
            return models_testing::OutcomeText(RunAwaitable(ctx, models::RunCounterCommand(cluster, "GET", "hi:mirevol")));
        };

        failover(0);
        ASSERT_TRUE(RunAwaitable(ctx, cluster.Refresh()));
        ASSERT_EQ(get(), "value 1");
        const int steady = openDescriptors();
        const std::size_t steady_nodes = cluster.node_count();
        const int steady_open = cluster.figures().open;

        for (int to = 1; to <= kFailovers; ++to) {
            failover(to);
            ASSERT_EQ(get(), "value 1");  // through MOVED to the new primary
            ASSERT_TRUE(RunAwaitable(ctx, cluster.Refresh()));
        }
        RunAwaitable(ctx, pause(10ms));  // whatever the last load let go of closes on the context
        const int churned = openDescriptors();
        const std::size_t churned_nodes = cluster.node_count();
        const int churned_open = cluster.figures().open;

        RunAwaitable(ctx, pause(2 * kIdleTimeout));
        const int idle = openDescriptors();
        const std::size_t idle_nodes = cluster.node_count();
        const int idle_open = cluster.figures().open;

        std::printf("descriptors (client process): start %d, one primary %d, after %d failovers %d, "
                    "after the idle time %d\n",
                    at_start, steady, kFailovers, churned, idle);
        std::printf("node clients: one primary %zu, after the failovers %zu, after the idle time %zu\n", steady_nodes,
                    churned_nodes, idle_nodes);
        std::printf("connections open: one primary %d, after the failovers %d, after the idle time %d\n", steady_open,
                    churned_open, idle_open);

        // The configured node and the one primary a map names.
        EXPECT_EQ(churned_nodes, 2u);
        EXPECT_EQ(churned, steady);
        EXPECT_EQ(idle_nodes, 2u);
        EXPECT_EQ(idle_open, 0);
        EXPECT_EQ(idle, at_start);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, ClusterChurnTest, ::testing::Values(Mode::kPool, Mode::kPipelined),
                         models_testing::ModeName);

}  // namespace
