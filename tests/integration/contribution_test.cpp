// Contributions people can count on, against a real redis-server: an
// Idempotency-Key counts once however often and wherever it is sent, and a
// per-client limit holds across instances and cannot be talked around with a
// forged X-Forwarded-For. With the settings unset nothing of this shows.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::Service;

std::string post(const std::string& headers = "") {
    return "POST /v1/contribution HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n" + headers + "\r\n";
}

std::optional<testsupport::HttpResponse> contribute(int port, const std::string& headers = "") {
    return testsupport::HttpExchange(port, post(headers));
}

std::string keyed(const std::string& key) { return "Idempotency-Key: " + key + "\r\n"; }

long long counted(const RedisServer& redis) {
    const std::string reply = redis.Command({"GET", "hi:mirevol"});  // "$1\r\n5\r\n"
    const auto line = reply.find("\r\n");
    return line == std::string::npos || reply[0] != '$' ? -1 : std::stoll(reply.substr(line + 2));
}

// In both ways of reaching Redis: the script is one more command through the
// same client.
class IdempotencyModes : public ::testing::TestWithParam<const char*> {};

TEST_P(IdempotencyModes, ARepeatedKeyGetsTheFirstAnswerAndCountsOnce) {
    RedisServer redis;
    Service service(
        testsupport::CounterConf(redis.address(), "prod", "0", std::string("idempotencyRetention = 60\n") + GetParam()));
    const auto first = contribute(service.port(), keyed("order-7f3a"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, testsupport::SuccessBody(1));
    EXPECT_FALSE(first->HasHeader("Idempotent-Replayed"));
    ASSERT_TRUE(contribute(service.port()));  // without a key: a plain contribution
    const auto again = contribute(service.port(), keyed("order-7f3a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, first->body);
    EXPECT_EQ(again->Header("Idempotent-Replayed"), "true");
    EXPECT_EQ(counted(redis), 2);
    // Remembered for the retention time, in the counter's hash slot.
    const std::string ttl = redis.Command({"TTL", "{hi:mirevol}:idempotency:order-7f3a"});
    EXPECT_TRUE(ttl == ":60\r\n" || ttl == ":59\r\n") << ttl;

    // Redis lost its script cache (a restart): the script did not run, so it
    // goes again, once, with the script itself.
    EXPECT_EQ(redis.Command({"SCRIPT", "FLUSH"}), "+OK\r\n");
    const auto fresh = contribute(service.port(), keyed("after-flush"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->body, testsupport::SuccessBody(3));
    EXPECT_EQ(counted(redis), 3);
}

std::string modeName(const ::testing::TestParamInfo<const char*>& param) {
    return param.index == 0 ? "Pool" : "Pipelined";
}

INSTANTIATE_TEST_SUITE_P(BothModes, IdempotencyModes, ::testing::Values("", "redisPipelining = true\n"), modeName);

TEST(Idempotency, AKeyThatIsNotOneTo255VisibleCharactersIsRefused) {
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", "idempotencyRetention = 60\n"));
    for (const std::string& key : {std::string(""), std::string(256, 'k'), std::string("two words"),
                                  std::string("caf\xC3\xA9")}) {
        const auto refused = contribute(service.port(), keyed(key));
        ASSERT_TRUE(refused) << key;
        EXPECT_EQ(refused->status, 400) << key;
        EXPECT_EQ(refused->body,
                  "{\"s\":4,\"m\":\"invalid Idempotency-Key: it must be 1 to 255 visible ASCII characters\",\"d\":[]}");
    }
    const auto longest = contribute(service.port(), keyed(std::string(255, '~')));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->status, 200);
    EXPECT_EQ(counted(redis), 1);
}

// A client whose connection was cut before the answer cannot know whether it
// counted; its retry with the same key settles it: counted exactly once.
TEST(Idempotency, ARetryAfterACutConnectionCountsOnce) {
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", "idempotencyRetention = 60\n"));
    {
        testsupport::HttpClient cut(service.port());
        ASSERT_TRUE(cut.Send(post(keyed("cut-1"))));
        cut.Close();  // gone before the answer
    }
    const auto retried = contribute(service.port(), keyed("cut-1"));
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->body, testsupport::SuccessBody(1));
    EXPECT_EQ(counted(redis), 1);
}

TEST(Idempotency, FiftyConcurrentRequestsWithOneKeyOnTwoInstancesCountOnce) {
    RedisServer redis;
    const std::string conf = testsupport::CounterConf(redis.address(), "prod", "0", "idempotencyRetention = 60\n");
    Service first(conf);
    Service second(conf);
    std::vector<std::string> bodies(50);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        clients.emplace_back([&, i] {
            const auto answer = contribute(i % 2 == 0 ? first.port() : second.port(), keyed("same-for-all"));
            bodies[i] = answer ? answer->body : "no answer";
        });
    }
    for (std::thread& client : clients) client.join();
    for (const std::string& body : bodies) EXPECT_EQ(body, testsupport::SuccessBody(1));
    EXPECT_EQ(counted(redis), 1);
}

TEST(Idempotency, OffByDefault) {
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address()));
    for (long long expected : {1, 2}) {
        const auto answer = contribute(service.port(), keyed("ignored"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, testsupport::SuccessBody(expected));
        EXPECT_FALSE(answer->HasHeader("Idempotent-Replayed"));
    }
    EXPECT_EQ(redis.Command({"EXISTS", "{hi:mirevol}:idempotency:ignored"}), ":0\r\n");
}

// One a second, three at once: slow enough that a sanitizer build sends a
// handful of requests well within one interval.
constexpr const char* kLimit = "rateLimit = 60\nrateLimitBurst = 3\n";

// How many of `attempts` contributions in a row (alternating over the ports)
// were allowed; every refusal is checked to be the 429 envelope.
int allowedOf(int attempts, const std::vector<int>& ports, const std::string& headers = "") {
    int allowed = 0;
    for (int i = 0; i < attempts; ++i) {
        const auto answer = contribute(ports[static_cast<std::size_t>(i) % ports.size()], headers);
        if (!answer) return -1;
        if (answer->status == 200) {
            ++allowed;
            continue;
        }
        EXPECT_EQ(answer->status, 429);
        EXPECT_EQ(answer->body, "{\"s\":4,\"m\":\"too many contributions\",\"d\":[]}");
        EXPECT_EQ(answer->Header("Retry-After"), "1");
    }
    return allowed;
}

TEST(RateLimit, SharedScopeHoldsOneLimitAcrossInstancesAndIgnoresForgedHeaders) {
    RedisServer redis;
    const std::string conf =
        testsupport::CounterConf(redis.address(), "prod", "0", std::string(kLimit) + "rateLimitScope = shared\n");
    Service first(conf);
    Service second(conf);
    // The burst, whichever instance each request reaches, then nothing; a
    // forged X-Forwarded-For from an untrusted peer changes nothing.
    const auto burst_began = std::chrono::steady_clock::now();
    EXPECT_EQ(allowedOf(6, {first.port(), second.port()}), 3);
    EXPECT_EQ(allowedOf(3, {first.port(), second.port()}, "X-Forwarded-For: 198.51.100.77\r\n"), 0);
    // One more once an interval has passed since the burst, and not before.
    // A refusal costs nothing, so asking until it comes changes nothing.
    ASSERT_TRUE(testsupport::WaitFor([&] { return allowedOf(1, {second.port()}) == 1; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - burst_began, 950ms);  // by Redis's clock, not this one
    EXPECT_EQ(allowedOf(1, {first.port()}), 0);
    EXPECT_EQ(counted(redis), 4);
}

TEST(RateLimit, InstanceScopeLimitsInMemoryAndBelievesOnlyTrustedProxies) {
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address(), "prod", "0",
                                             std::string(kLimit) + "trustedProxies = 127.0.0.1\n"));
    // Behind a trusted proxy each forwarded client has a limit of its own.
    EXPECT_EQ(allowedOf(5, {service.port()}, "X-Forwarded-For: 198.51.100.1\r\n"), 3);
    EXPECT_EQ(allowedOf(5, {service.port()}, "X-Forwarded-For: 198.51.100.2\r\n"), 3);
    // Clients on one IPv6 /64 share theirs.
    EXPECT_EQ(allowedOf(2, {service.port()}, "X-Forwarded-For: 2001:db8:0:1::a\r\n"), 2);
    EXPECT_EQ(allowedOf(2, {service.port()}, "X-Forwarded-For: 2001:db8:0:1::b\r\n"), 1);
    EXPECT_EQ(redis.Command({"KEYS", "{hi:mirevol}:*"}), "*0\r\n");  // nothing in Redis
}

TEST(RateLimit, DryRunRefusesNothingAndCountsWhatItWouldHave) {
    RedisServer redis;
    const testsupport::HeldPort held;
    const int admin_port = held.port();
    for (const char* scope : {"instance", "shared"}) {
        SCOPED_TRACE(scope);
        Service service(testsupport::CounterConf(
            redis.address(), "dev", "0",
            std::string(kLimit) + "rateLimitDryRun = true\nrateLimitScope = " + scope +
                "\nEnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " + std::to_string(admin_port) + "\n"));
        EXPECT_EQ(allowedOf(5, {service.port()}), 5);
        const auto metrics = testsupport::HttpGet(admin_port, "/metrics");
        ASSERT_TRUE(metrics);
        EXPECT_NE(metrics->body.find("quorvane_contributions_past_limit_total 2\n"), std::string::npos) << metrics->body;
        EXPECT_NE(metrics->body.find("quorvane_contributions_refused_total{reason=\"rate_limit\"} 0\n"),
                  std::string::npos);
        ASSERT_TRUE(testsupport::WaitFor([&] {
            return service.Stdout().find("rate limit (dry run): a contribution from 127.0.0.1 would have been refused") !=
                   std::string::npos;
        })) << service.Stdout();
    }
}

// One a minute, three at once: nothing comes back within a test.
constexpr const char* kSlowLimit = "rateLimit = 1\nrateLimitBurst = 3\nidempotencyRetention = 60\n";

// A retry carrying a key that has a record gets it, whether the limit is kept
// in this instance or in Redis, and is never refused for the limit's sake.
TEST(RateLimit, ARetryWithARememberedKeyGetsItsRecordInBothScopes) {
    for (const char* scope : {"instance", "shared"}) {
        SCOPED_TRACE(scope);
        RedisServer redis;
        Service service(testsupport::CounterConf(redis.address(), "prod", "0",
                                                 std::string(kSlowLimit) + "rateLimitScope = " + scope + "\n"));
        for (const char* key : {"k1", "k2", "k3"}) {
            const auto answer = contribute(service.port(), keyed(key));
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200);
        }
        struct Case {
            std::string_view name;
            std::string headers;
            int status;
            std::string body;
            std::string_view replayed;  // "": no such header
        };
        const Case cases[] = {
            {"a new key past the limit", keyed("k4"), 429, "{\"s\":4,\"m\":\"too many contributions\",\"d\":[]}", ""},
            {"a retry of the first key", keyed("k1"), 200, testsupport::SuccessBody(1), "true"},
            {"a retry of the last key", keyed("k3"), 200, testsupport::SuccessBody(3), "true"},
            {"the refused key again: it has no record", keyed("k4"), 429,
             "{\"s\":4,\"m\":\"too many contributions\",\"d\":[]}", ""},
            {"no key", "", 429, "{\"s\":4,\"m\":\"too many contributions\",\"d\":[]}", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto answer = contribute(service.port(), c.headers);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, c.status);
            EXPECT_EQ(answer->body, c.body);
            EXPECT_EQ(answer->Header("Idempotent-Replayed"), c.replayed);
            EXPECT_EQ(answer->HasHeader("Retry-After"), c.status == 429);
        }
        EXPECT_EQ(counted(redis), 3);
    }
}

// An X-Forwarded-For entry that is not an address never becomes a limit key
// as written: the trusted proxy that passed it on answers for it.
TEST(RateLimit, AForwardedEntryThatIsNoAddressCountsUnderTheProxy) {
    for (const char* scope : {"instance", "shared"}) {
        SCOPED_TRACE(scope);
        RedisServer redis;
        Service service(testsupport::CounterConf(
            redis.address(), "prod", "0",
            std::string(kSlowLimit) + "trustedProxies = 127.0.0.1\nrateLimitScope = " + scope + "\n"));
        const auto statuses = [&](int attempts, const std::string& headers) {
            std::vector<int> seen;
            for (int i = 0; i < attempts; ++i) {
                const auto answer = contribute(service.port(), headers);
                seen.push_back(answer ? answer->status : 0);
            }
            return seen;
        };
        EXPECT_EQ(statuses(2, "X-Forwarded-For: unknown\r\n"), (std::vector<int>{200, 200}));
        EXPECT_EQ(statuses(2, "X-Forwarded-For: " + std::string(4000, 'x') + "\r\n"), (std::vector<int>{200, 429}));
        // The proxy's own requests share the same limit.
        EXPECT_EQ(statuses(1, ""), (std::vector<int>{429}));
        const std::string keys = redis.Command({"KEYS", "{hi:mirevol}:limit:*"});
        EXPECT_EQ(keys, std::string(scope) == "shared" ? "*1\r\n$28\r\n{hi:mirevol}:limit:127.0.0.1\r\n" : "*0\r\n");
    }
}

// Settings that cannot be read stop start-up with their reason, rather than
// serving without the protection the operator asked for.
TEST(RateLimit, SettingsThatCannotBeReadStopStartUp) {
    const std::pair<const char*, const char*> cases[] = {
        {"rateLimitScope = global\n", "rateLimitScope: \"global\" is neither instance nor shared\n"},
        {"trustedProxies = 10.0.0.0/8, nginx\n", "trustedProxies: \"nginx\" is not an address or CIDR range\n"},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        Service::Options options;
        options.conf = testsupport::CounterConf("127.0.0.1:1", "prod", "0", line);
        options.wait_listening = false;
        Service stopped(options);
        EXPECT_EQ(stopped.process().WaitExit(10s), 1);
        EXPECT_EQ(stopped.Stderr(), reason);
    }
}

}  // namespace
