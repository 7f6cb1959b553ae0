// A concurrent history of contributions and reads against the running
// service with redisCoalesce on, checked against real time: many clients,
// each request's start and end taken around its exchange on the client's
// side, every answer held to the order of the requests that finished before
// it began. For one counter that is:
//   - the contributions' values are 1..n, each once (the counter equals the
//     successful answers);
//   - a contribution that began after another ended has the higher value;
//   - a contribution that began after a read ended has a higher value than
//     the read showed;
//   - a read shows at least the value of every contribution that ended
//     before it began, and at least what every read that ended before it
//     began showed;
//   - a read shows at most the number of contributions that began before it
//     ended (no value nobody had begun to make).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Operation {
    bool contribution = false;
    Clock::time_point start;
    Clock::time_point end;
    long long value = 0;
};

// The calls of `command` Redis counted since it started, 0 for none.
long long callsOf(const testsupport::RedisServer& redis, const std::string& command) {
    const std::string stats = redis.Command({"INFO", "commandstats"});
    const std::string label = "cmdstat_" + command + ":calls=";
    const auto at = stats.find(label);
    return at == std::string::npos ? 0 : std::stoll(stats.substr(at + label.size()));
}

// The first way `history` breaks the rules above, "" when it keeps them all.
std::string firstViolation(std::vector<Operation> history) {
    std::vector<long long> values;
    for (const Operation& op : history) {
        if (op.contribution) values.push_back(op.value);
    }
    std::sort(values.begin(), values.end());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] != static_cast<long long>(i) + 1) {
            return "the contributions' values are not 1.." + std::to_string(values.size()) + ": " +
                   std::to_string(values[i]) + " at place " + std::to_string(i + 1);
        }
    }
    std::vector<Clock::time_point> contribution_starts;
    for (const Operation& op : history) {
        if (op.contribution) contribution_starts.push_back(op.start);
    }
    std::sort(contribution_starts.begin(), contribution_starts.end());

    // Sweep the operations by start, taking in those that ended before each.
    std::sort(history.begin(), history.end(), [](const Operation& a, const Operation& b) { return a.start < b.start; });
    std::vector<const Operation*> by_end;
    for (const Operation& op : history) by_end.push_back(&op);
    std::sort(by_end.begin(), by_end.end(), [](const Operation* a, const Operation* b) { return a->end < b->end; });
    long long ended_contribution = 0;  // the highest value of a contribution ended so far
    long long ended_read = 0;          // the highest value a read ended so far showed
    std::size_t next_end = 0;
    for (const Operation& op : history) {
        while (next_end < by_end.size() && by_end[next_end]->end < op.start) {
            const Operation& ended = *by_end[next_end++];
            long long& highest = ended.contribution ? ended_contribution : ended_read;
            highest = std::max(highest, ended.value);
        }
        const std::string what = (op.contribution ? "a contribution answered " : "a read answered ") +
                                 std::to_string(op.value);
        if (op.contribution) {
            if (op.value <= ended_contribution) {
                return what + " after one answered " + std::to_string(ended_contribution) + " had ended";
            }
            if (op.value <= ended_read) {
                return what + " after a read answered " + std::to_string(ended_read) + " had ended";
            }
            continue;
        }
        if (op.value < ended_contribution) {
            return what + " after a contribution answered " + std::to_string(ended_contribution) + " had ended";
        }
        if (op.value < ended_read) {
            return what + " after a read answered " + std::to_string(ended_read) + " had ended";
        }
        const auto begun = std::lower_bound(contribution_starts.begin(), contribution_starts.end(), op.end) -
                           contribution_starts.begin();
        if (op.value > begun) {
            return what + " when only " + std::to_string(begun) + " contributions had begun";
        }
    }
    return "";
}

// The checker finds what it is there to find: each case is a history of a
// few operations at the given ticks that breaks one rule.
TEST(LinearizabilityCheck, FindsEachKindOfViolation) {
    struct Case {
        std::string name;
        std::vector<Operation> history;
        std::string violation;
    };
    const auto at = [](int tick) { return Clock::time_point(std::chrono::milliseconds(tick)); };
    const auto contribution = [&](int start, int end, long long value) {
        return Operation{true, at(start), at(end), value};
    };
    const auto read = [&](int start, int end, long long value) { return Operation{false, at(start), at(end), value}; };
    const std::vector<Case> cases = {
        {"sound", {contribution(0, 10, 2), contribution(1, 3, 1), read(4, 5, 1), read(11, 12, 2)}, ""},
        {"a value twice", {contribution(0, 1, 1), contribution(2, 3, 1)},
         "the contributions' values are not 1..2: 1 at place 2"},
        {"a later contribution lower", {contribution(0, 1, 2), contribution(2, 3, 1)},
         "a contribution answered 1 after one answered 2 had ended"},
        {"sound, contributions overlapping reads", {contribution(0, 10, 1), read(1, 2, 1), contribution(3, 4, 2),
                                         contribution(0, 10, 3), read(5, 6, 3), contribution(7, 8, 4)},
         ""},
        {"a contribution not above an ended read",
         {contribution(0, 10, 3), contribution(0, 10, 2), read(1, 2, 2), contribution(3, 4, 1)},
         "a contribution answered 1 after a read answered 2 had ended"},
        {"a stale read", {contribution(0, 1, 1), read(2, 3, 0)},
         "a read answered 0 after a contribution answered 1 had ended"},
        {"a read going back", {contribution(0, 10, 1), read(1, 2, 1), read(3, 4, 0)},
         "a read answered 0 after a read answered 1 had ended"},
        {"a value from the future", {read(0, 1, 1), contribution(2, 3, 1)},
         "a read answered 1 when only 0 contributions had begun"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firstViolation(c.history), c.violation);
    }
}

// The parameter: pipelined (true) or pooled connections.
class LinearizabilityTest : public ::testing::TestWithParam<bool> {};

std::string modeName(const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "Pipelined" : "Pool"; }

TEST_P(LinearizabilityTest, ConcurrentContributionsAndReadsWithCoalescingAreLinearizable) {
    constexpr int kClients = 24;
    constexpr int kOperationsEach = 120;
    testsupport::RedisServer redis;
    // Reads before the first contribution show 0, not the nil reply.
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "0"}), "+OK\r\n");
    std::string lines = "redisCoalesce = true\n";
    if (GetParam()) lines += "redisPipelining = true\n";
    testsupport::Service service(testsupport::CounterConf(redis.address(), "prod", "0", lines));
    const int port = service.port();

    std::mutex mutex;
    std::vector<Operation> history;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            std::mt19937 random(static_cast<std::mt19937::result_type>(client));
            testsupport::HttpClient connection(port);
            std::vector<Operation> own;
            for (int i = 0; i < kOperationsEach; ++i) {
                Operation op;
                op.contribution = random() % 4 != 0;  // three contributions to a read
                const std::string_view request =
                    op.contribution ? "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                                    : "GET /v1/second HTTP/1.1\r\nHost: x\r\n\r\n";
                op.start = Clock::now();
                const bool sent = connection.Send(request);
                const auto answer = sent ? connection.Read() : std::nullopt;
                op.end = Clock::now();
                if (!answer || answer->status != 200 || testsupport::SuccessValue(answer->body) < 0) {
                    std::lock_guard lock(mutex);
                    failures.push_back(answer ? answer->raw : "no answer");
                    return;
                }
                op.value = testsupport::SuccessValue(answer->body);
                own.push_back(op);
            }
            std::lock_guard lock(mutex);
            history.insert(history.end(), own.begin(), own.end());
        });
    }
    for (std::thread& client : clients) client.join();
    ASSERT_EQ(failures, std::vector<std::string>{});
    ASSERT_EQ(history.size(), static_cast<std::size_t>(kClients * kOperationsEach));

    EXPECT_EQ(firstViolation(history), "");
    const auto contributions =
        std::count_if(history.begin(), history.end(), [](const Operation& op) { return op.contribution; });
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$" + std::to_string(std::to_string(contributions).size()) +
                                                        "\r\n" + std::to_string(contributions) + "\r\n");
    // The history was made by batches, not one command per contribution.
    EXPECT_LT(callsOf(redis, "incr") + callsOf(redis, "incrby"), contributions);
    EXPECT_GT(callsOf(redis, "incrby"), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, LinearizabilityTest, ::testing::Bool(),
                         modeName);

}  // namespace
