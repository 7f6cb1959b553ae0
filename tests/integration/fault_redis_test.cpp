// Redis misbehaving under the service binary: a restart, a server that holds
// writes back, a database that does not exist, a replica. Each case checks
// what clients see and what is left open on either side, with Redis reached
// through the pool and through the pipelined connections alike.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;

// What a request on a connection Redis dropped may answer.
bool isLostConnectionText(const std::string& body) {
    const std::string text = testsupport::ErrorText(body);
    return text == "EOF" || text.ends_with(": connection reset by peer") || text.ends_with(": broken pipe");
}

class FaultRedis : public ::testing::TestWithParam<bool> {
protected:
    static bool pipelined() { return GetParam(); }
    static std::string conf(const RedisServer& redis, std::string_view db = "0", std::string_view runmode = "prod",
                            std::string extra = "") {
        if (pipelined()) extra += "redisPipelining = true\n";
        return testsupport::CounterConf(redis.address(), runmode, db, extra);
    }
};

// Eight contributions at once leave up to eight connections in the pool.
constexpr int kPooled = 8;
void fillPool(const Service& service) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kPooled; ++c) {
        clients.emplace_back([&service] { (void)HttpPost(service.port(), "/v1/contribution"); });
    }
    for (auto& t : clients) t.join();
}

struct AfterLoss {
    int failures = 0;
    long long last = 0;  // the last value counted
};

// Sends `count` contributions one after another once Redis has dropped the
// pooled connections: each leftover one may fail once, with the socket
// layer's text, and only before counting resumes from `before`; every answer
// after that is the previous one plus one.
AfterLoss contributeAfterLoss(const Service& service, long long before, int count) {
    AfterLoss seen{0, before};
    for (int i = 0; i < count; ++i) {
        const auto answer = HttpPost(service.port(), "/v1/contribution");
        if (!answer) {
            ADD_FAILURE() << "no answer to contribution " << i;
            break;
        }
        if (answer->status == 500) {
            SCOPED_TRACE(answer->body);
            EXPECT_EQ(seen.last, before) << "a failure after counting had resumed";
            EXPECT_TRUE(isLostConnectionText(answer->body));
            ++seen.failures;
            continue;
        }
        EXPECT_EQ(answer->status, 200) << answer->body;
        EXPECT_EQ(testsupport::SuccessValue(answer->body), seen.last + 1);
        seen.last = testsupport::SuccessValue(answer->body);
    }
    return seen;
}

// Connections the server has open, the asking one included.
std::size_t clientsOf(const RedisServer& redis) {
    const std::string list = redis.Command({"CLIENT", "LIST"});
    // One line a client, between the bulk reply's header line and its final "\r\n".
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')) - 2;
}

std::size_t openDescriptors(pid_t pid) {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

// The counter's INCRs that a paused Redis holds back: for each client it
// blocked, the command it blocked on and those waiting unread behind it.
std::size_t heldBackIncrs(const RedisServer& redis) {
    // What the service sends for one contribution.
    const std::size_t incr = std::string_view("*2\r\n$4\r\nINCR\r\n$10\r\nhi:mirevol\r\n").size();
    std::istringstream list(redis.Command({"CLIENT", "LIST"}));
    std::size_t held = 0;
    for (std::string line; std::getline(list, line);) {
        // "id=7 addr=... flags=b ... qbuf=62 ... cmd=incr ..."
        const auto field = [&line](std::string_view name) {
            const std::size_t at = line.find(" " + std::string(name) + "=");
            if (at == std::string::npos) return std::string();
            const std::size_t start = at + name.size() + 2;
            return line.substr(start, line.find(' ', start) - start);
        };
        if (field("flags").find('b') == std::string::npos || field("cmd") != "incr") continue;
        held += 1 + std::stoul(field("qbuf")) / incr;
    }
    return held;
}

TEST_P(FaultRedis, ARestartFailsEachLeftoverConnectionAtMostOnceThenCountingGoesOn) {
    RedisServer redis;
    Service service(conf(redis));
    fillPool(service);
    ASSERT_EQ(redis.Command({"GET", "hi:mirevol"}), "$1\r\n8\r\n");

    redis.Stop();
    redis.Start();  // same port, empty: the count starts again at 1

    const AfterLoss seen = contributeAfterLoss(service, 0, 40);
    RecordProperty("failed_after_restart", seen.failures);
    EXPECT_LE(seen.failures, kPooled);
    EXPECT_EQ(seen.last, 40 - seen.failures);
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$" + std::to_string(std::to_string(seen.last).size()) + "\r\n" +
                                                          std::to_string(seen.last) + "\r\n");
}

// With redisIdleCheck on, connections Redis dropped while the service sat
// idle (a restart on the same port, or Redis's own idle time-out reaping
// them) are found dead before use: no contribution fails.
TEST_P(FaultRedis, WithTheIdleCheckConnectionsRedisDroppedWhileIdleCostNoContribution) {
    struct Case {
        std::string name;
        std::vector<std::string> redis_args;
        bool restart;  // else wait for Redis to reap the idle connections
    };
    const std::vector<Case> cases = {{"restart", {}, true}, {"reaped", {"--timeout", "1"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer redis(c.redis_args);
        Service service(conf(redis, "0", "prod", "redisIdleCheck = true\n"));
        fillPool(service);
        ASSERT_EQ(redis.Command({"GET", "hi:mirevol"}), "$1\r\n8\r\n");
        long long before = 8;
        if (c.restart) {
            redis.Stop();
            redis.Start();  // same port, empty: the count starts again at 1
            before = 0;
        } else {
            ASSERT_TRUE(testsupport::WaitFor([&] { return clientsOf(redis) == 1; }, 10s));  // only the one asking
        }
        const AfterLoss seen = contributeAfterLoss(service, before, 20);
        EXPECT_EQ(seen.failures, 0);
        EXPECT_EQ(seen.last, before + 20);
    }
}

TEST_P(FaultRedis, WithWritesHeldBackTheFiftyFirstBorrowerOnFailsAtOnce) {
    RedisServer redis;
    Service service(conf(redis));
    // Longer than any wait below: Redis is let go explicitly.
    ASSERT_EQ(redis.Command({"CLIENT", "PAUSE", "120000", "WRITE"}), "+OK\r\n");
    constexpr int kRequests = 60;
    constexpr std::size_t kRefused = 10;
    std::mutex mu;
    std::vector<std::string> exhausted;
    std::vector<long long> counted;
    std::vector<std::chrono::milliseconds> exhausted_after;
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kRequests; ++c) {
        clients.emplace_back([&] {
            const auto answer = HttpPost(service.port(), "/v1/contribution");
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::lock_guard lock(mu);
            if (!answer) return;
            if (answer->status == 200) {
                counted.push_back(testsupport::SuccessValue(answer->body));
            } else {
                exhausted.push_back(answer->body);
                exhausted_after.push_back(took);
            }
        });
    }
    // At once means while the fifty before them still wait on Redis: the
    // refusals must all be in before Redis is let go.
    const auto refusedSoFar = [&] {
        std::lock_guard lock(mu);
        return exhausted.size();
    };
    const bool refused_while_held = testsupport::WaitFor([&] {
        return refusedSoFar() == kRefused && heldBackIncrs(redis) == static_cast<std::size_t>(kRequests) - kRefused;
    }, 60s);
    EXPECT_TRUE(refused_while_held) << refusedSoFar() << " refused, " << heldBackIncrs(redis) << " waiting on Redis";
    EXPECT_EQ(redis.Command({"CLIENT", "UNPAUSE"}), "+OK\r\n");
    for (auto& t : clients) t.join();
    ASSERT_EQ(exhausted.size(), kRefused);
    RecordProperty("slowest_refusal_ms",
                   static_cast<int>(std::max_element(exhausted_after.begin(), exhausted_after.end())->count()));
    for (std::size_t i = 0; i < exhausted.size(); ++i) {
        EXPECT_EQ(exhausted[i], R"({"s":5,"m":"connection pool exhausted","d":[]})");
    }
    std::sort(counted.begin(), counted.end());
    std::vector<long long> expected(50);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<long long>(i) + 1;
    EXPECT_EQ(counted, expected);
}

TEST_P(FaultRedis, ADatabaseThatDoesNotExistLeavesNothingOpenOnEitherSide) {
    RedisServer redis;
    Service service(conf(redis, "99"));
    const auto answerOnce = [&service] {
        const auto answer = HttpPost(service.port(), "/v1/contribution");
        return answer ? answer->body : std::string("no answer");
    };
    ASSERT_EQ(answerOnce(), R"({"s":5,"m":"ERR DB index is out of range","d":[]})");
    const std::size_t descriptors = openDescriptors(service.process().pid());
    for (int i = 0; i < 1000; ++i) {
        const std::string body = answerOnce();
        if (body != R"({"s":5,"m":"ERR DB index is out of range","d":[]})") {
            ADD_FAILURE() << "request " << i << ": " << body;
            break;
        }
    }
    RecordProperty("service_descriptors", static_cast<int>(descriptors));
    // The last connection may still be closing when its answer arrives.
    EXPECT_TRUE(testsupport::WaitFor([&] { return openDescriptors(service.process().pid()) <= descriptors; }, 3s))
        << openDescriptors(service.process().pid()) << " open, " << descriptors << " before";
    EXPECT_TRUE(testsupport::WaitFor([&] { return clientsOf(redis) == 1; }, 3s));  // only the connection asking
}

TEST_P(FaultRedis, AReplicaRefusesWritesWithItsTextAndKeepsTheConnection) {
    RedisServer primary;
    RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(primary.port())});
    Service service(conf(replica));
    for (int i = 0; i < 5; ++i) {
        const auto answer = HttpPost(service.port(), "/v1/contribution");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(answer->body, R"({"s":5,"m":"READONLY You can't write against a read only replica.","d":[]})");
    }
    // An error reply keeps the connection: more requests open none. The pool
    // serves one request at a time on one connection; pipelined, each I/O
    // thread has its own.
    const std::size_t open = clientsOf(replica);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(HttpPost(service.port(), "/v1/contribution"));
    EXPECT_EQ(clientsOf(replica), open);
    if (!pipelined()) {
        EXPECT_EQ(open, 2u);  // the service's one and the asking one
    }
}

TEST_P(FaultRedis, AWrongPasswordFailsEveryRequestAndLeavesNoDescriptorBehind) {
    RedisServer redis({"--requirepass", "right"});
    Service service(conf(redis, "0", "prod", "redisPassword = wrong\n"));
    constexpr std::string_view kRefused =
        R"({"s":5,"m":"WRONGPASS invalid username-password pair or user is disabled.","d":[]})";
    const auto answerOnce = [&service] {
        const auto answer = HttpPost(service.port(), "/v1/contribution");
        return answer ? answer->body : std::string("no answer");
    };
    ASSERT_EQ(answerOnce(), kRefused);
    const std::size_t descriptors = openDescriptors(service.process().pid());
    for (int i = 0; i < 1000; ++i) {
        const std::string body = answerOnce();
        if (body != kRefused) {
            ADD_FAILURE() << "request " << i << ": " << body;
            break;
        }
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return openDescriptors(service.process().pid()) <= descriptors; }, 3s))
        << openDescriptors(service.process().pid()) << " open, " << descriptors << " before";
}

// Redis closes connections idle past its own time-out; the pool finds out on
// their next use, as after a restart, but the count survives.
TEST_P(FaultRedis, ConnectionsRedisReapsWhileIdleFailAtMostOnceEach) {
    RedisServer redis({"--timeout", "1"});
    Service service(conf(redis));
    fillPool(service);
    ASSERT_EQ(redis.Command({"GET", "hi:mirevol"}), "$1\r\n8\r\n");
    // Idle until the server's time-out, which it checks about once a second,
    // has closed every connection but the one asking.
    ASSERT_TRUE(testsupport::WaitFor([&] { return clientsOf(redis) == 1; }, 10s));
    const AfterLoss seen = contributeAfterLoss(service, 8, 40);
    RecordProperty("failed_after_reaping", seen.failures);
    EXPECT_LE(seen.failures, kPooled);
    EXPECT_EQ(seen.last, 8 + 40 - seen.failures);
}

// Two hundred connections outnumber the pool's fifty: a contribution refused
// as "connection pool exhausted" has touched nothing, so the client sends it
// again. Every counted one must be seen exactly once.
TEST_P(FaultRedis, TenThousandContributionsOverTwoHundredConnectionsCountOneToTenThousand) {
    RedisServer redis;
    Service service(conf(redis));
    constexpr int kConnections = 200;
    constexpr int kEach = 50;
    std::mutex mu;
    std::vector<long long> seen;
    seen.reserve(kConnections * kEach);
    std::size_t refused = 0;
    std::vector<std::string> other;
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&] {
            HttpClient client(service.port());
            std::vector<long long> mine;
            std::size_t my_refused = 0;
            std::vector<std::string> my_other;
            while (static_cast<int>(mine.size()) < kEach && my_other.empty()) {
                client.Send("POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
                const auto answer = client.Read();
                if (answer && answer->status == 200) {
                    mine.push_back(testsupport::SuccessValue(answer->body));
                } else if (answer && answer->body == R"({"s":5,"m":"connection pool exhausted","d":[]})") {
                    ++my_refused;
                } else {
                    my_other.push_back(answer ? answer->body : std::string("no answer"));
                }
            }
            std::lock_guard lock(mu);
            seen.insert(seen.end(), mine.begin(), mine.end());
            refused += my_refused;
            other.insert(other.end(), my_other.begin(), my_other.end());
        });
    }
    for (auto& t : clients) t.join();
    ASSERT_TRUE(other.empty()) << other.front();
    RecordProperty("refused_and_sent_again", static_cast<int>(refused));
    std::sort(seen.begin(), seen.end());
    std::vector<long long> expected(kConnections * kEach);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<long long>(i) + 1;
    EXPECT_TRUE(seen == expected) << seen.size() << " values, from " << seen.front() << " to " << seen.back();
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$5\r\n10000\r\n");
}

// A stop asked for while contributions wait on Redis lets them finish, and
// every request record queued for the console is written before the exit.
TEST_P(FaultRedis, TermSignalUnderLoadFinishesTheRequestsInProgressAndTheirRecords) {
    RedisServer redis;
    Service service(conf(redis, "0", "dev"));
    // Longer than any wait below: Redis is let go explicitly.
    ASSERT_EQ(redis.Command({"CLIENT", "PAUSE", "120000", "WRITE"}), "+OK\r\n");
    constexpr int kRequests = 20;
    std::mutex mu;
    std::vector<int> statuses;
    std::vector<std::thread> clients;
    for (int c = 0; c < kRequests; ++c) {
        clients.emplace_back([&] {
            const auto answer = HttpPost(service.port(), "/v1/contribution");
            std::lock_guard lock(mu);
            statuses.push_back(answer ? answer->status : 0);
        });
    }
    // Every request is in its handler once its INCR waits in Redis (on a
    // connection of its own, or on the I/O threads' shared ones).
    const bool all_waiting =
        testsupport::WaitFor([&] { return heldBackIncrs(redis) == static_cast<std::size_t>(kRequests); }, 60s);
    EXPECT_TRUE(all_waiting) << heldBackIncrs(redis) << " of " << kRequests << " waiting on Redis";
    // Redis goes on only once the stop has begun: the requests are then
    // finished by the stop, not before it.
    EXPECT_TRUE(service.StopAccepting());
    EXPECT_EQ(redis.Command({"CLIENT", "UNPAUSE"}), "+OK\r\n");
    for (auto& t : clients) t.join();
    EXPECT_EQ(service.process().WaitExit(20s), 0);
    EXPECT_EQ(statuses, std::vector<int>(kRequests, 200));
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$2\r\n20\r\n");
    const std::string out = service.Stdout();
    std::size_t records = 0;
    for (std::size_t at = out.find("\"POST /v1/contribution HTTP/1.1 200 "); at != std::string::npos;
         at = out.find("\"POST /v1/contribution HTTP/1.1 200 ", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, static_cast<std::size_t>(kRequests)) << out;
}

std::string modeName(const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "Pipelined" : "Pool"; }
INSTANTIATE_TEST_SUITE_P(BothModes, FaultRedis, ::testing::Bool(), modeName);

}  // namespace
