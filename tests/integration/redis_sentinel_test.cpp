// The service finding its primary through real redis-sentinel processes
// (redis-server --sentinel), with a real primary and replica on held ports:
// contributions across a failover Sentinel carries out, a write refused by a
// primary turned replica, and the Sentinel keys that stop the start or that
// quorvane-check reports. In both ways of reaching Redis.
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

using models_testing::Mode;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;
using namespace std::chrono_literals;

constexpr std::string_view kCounter = "hi:mirevol";
constexpr std::string_view kMaster = "mymaster";

// One redis-sentinel watching `primary` under kMaster with a quorum of one,
// deciding quickly (a second without answers marks the primary down).
class Sentinel {
public:
    // With `tls`, the Sentinel listens over TLS only and reaches the primary
    // (on its TLS port) over TLS too.
    explicit Sentinel(int primary_port, std::optional<testsupport::TlsFiles> tls = std::nullopt) : tls_(std::move(tls)) {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            port_ = std::make_unique<testsupport::HeldPort>();
            if (launch(primary_port)) return;
        }
        throw std::runtime_error("redis-sentinel found each of 5 ports taken");
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_->port()); }
    std::string Command(const std::vector<std::string>& args) const {
        return testsupport::RedisCommand(address(), args);
    }

private:
    bool launch(int primary_port) {
        const std::filesystem::path conf = dir_.path() / "sentinel.conf";
        // Sentinel rewrites its file as it learns; it must be its own.
        const std::string port = std::to_string(port_->port());
        const std::string listen =
            tls_ ? "port 0\ntls-port " + port + "\ntls-cert-file " + tls_->server_cert.string() + "\ntls-key-file " +
                       tls_->server_key.string() + "\ntls-ca-cert-file " + tls_->ca_cert.string() +
                       "\ntls-auth-clients no\ntls-replication yes\n"
                 : "port " + port + "\n";
        testsupport::WriteFile(conf, listen + "bind 127.0.0.1\ndir " +
                                         dir_.path().string() + "\nsentinel monitor " + std::string(kMaster) +
                                         " 127.0.0.1 " + std::to_string(primary_port) +
                                         " 1\nsentinel down-after-milliseconds " + std::string(kMaster) +
                                         " 1000\nsentinel failover-timeout " + std::string(kMaster) + " 5000\n");
        testsupport::Process::Options options;
        options.argv = {"redis-server", conf.string(), "--sentinel"};
        options.stdout_path = dir_.path() / "sentinel.log";
        process_ = std::make_unique<testsupport::Process>(options);
        const bool settled = testsupport::WaitFor([&] {
            const std::vector<int> listening = testsupport::ListeningPorts(process_->pid());
            return !process_->Running() ||
                   std::find(listening.begin(), listening.end(), port_->port()) != listening.end();
        }, 20s);
        if (settled && process_->Running()) return true;
        const std::string log = testsupport::ReadFile(dir_.path() / "sentinel.log");
        process_.reset();
        if (settled && log.find("Address already in use") != std::string::npos) return false;
        throw std::runtime_error("redis-sentinel did not start: " + log);
    }

    std::optional<testsupport::TlsFiles> tls_;
    testsupport::TempDir dir_{"quorvane-sentinel"};
    std::unique_ptr<testsupport::HeldPort> port_;
    std::unique_ptr<testsupport::Process> process_;  // killed with the helper
};

std::string bulk(std::string_view text) {
    return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
}

// What get-master-addr-by-name answers when `server` is the primary.
std::string masterReply(const RedisServer& server) {
    return "*2\r\n" + bulk("127.0.0.1") + bulk(std::to_string(server.port()));
}

bool isPrimary(const RedisServer& server) { return server.Command({"ROLE"}).starts_with("*3\r\n$6\r\nmaster"); }

// A primary, its replica in sync, and a Sentinel that knows both.
struct Replicated {
    RedisServer primary;
    RedisServer replica{{"--replicaof", "127.0.0.1", std::to_string(primary.port())}};
    std::unique_ptr<Sentinel> sentinel;

    Replicated() {
        if (!testsupport::WaitFor([&] {
                return replica.Command({"INFO", "replication"}).find("master_link_status:up") != std::string::npos;
            })) {
            throw std::runtime_error("the replica did not catch up");
        }
        sentinel = std::make_unique<Sentinel>(primary.port());
        // Sentinel learns of the replica from the primary's INFO.
        if (!testsupport::WaitFor([&] {
                return sentinel->Command({"SENTINEL", "replicas", std::string(kMaster)})
                           .find(bulk(std::to_string(replica.port()))) != std::string::npos;
            })) {
            throw std::runtime_error("the sentinel did not find the replica");
        }
    }
};

std::string conf(const Sentinel& sentinel, Mode mode) {
    // redisAddress names a port nothing listens on: it must not be dialled.
    return testsupport::CounterConf("127.0.0.1:1", "prod", "0",
                                    "redisSentinels = " + sentinel.address() + "\nredisSentinelMaster = " +
                                        std::string(kMaster) + "\n" +
                                        (mode == Mode::kPipelined ? "redisPipelining = true\n" : ""));
}

long long contribute(int port) {
    const auto answer = HttpPost(port, "/v1/contribution");
    if (!answer || answer->status != 200) return -1;
    return testsupport::SuccessValue(answer->body);
}

class SentinelServiceTest : public ::testing::TestWithParam<Mode> {};

// Sentinel moves the primary; the connections to the old one are closed under
// the service, which asks again and carries on at the new one. No value is
// answered twice, and the counter holds exactly the successes.
TEST_P(SentinelServiceTest, ContributionsFollowAFailover) {
    Replicated redis;
    Service service(conf(*redis.sentinel, GetParam()));
    std::set<long long> answered;
    for (long long expected = 1; expected <= 5; ++expected) ASSERT_EQ(contribute(service.port()), expected);
    answered.insert({1, 2, 3, 4, 5});

    ASSERT_EQ(redis.sentinel->Command({"SENTINEL", "failover", std::string(kMaster)}), "+OK\r\n");
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            return redis.sentinel->Command({"SENTINEL", "get-master-addr-by-name", std::string(kMaster)}) ==
                       masterReply(redis.replica) &&
                   isPrimary(redis.replica) && !isPrimary(redis.primary);
        },
        30s));

    int failed = 0;
    int succeeded = 0;
    while (succeeded < 5 && failed < 20) {
        const long long value = contribute(service.port());
        if (value < 0) {
            ++failed;
            continue;
        }
        EXPECT_TRUE(answered.insert(value).second) << value << " answered twice";
        ++succeeded;
    }
    ASSERT_EQ(succeeded, 5) << failed << " failed";
    EXPECT_EQ(redis.replica.Command({"GET", std::string(kCounter)}), bulk(std::to_string(answered.size())));
}

// A primary turned replica that still holds the service's connection refuses
// the write (with the text a lone request gets); the Sentinels, asked again,
// name the new primary, and the next request is answered there.
TEST_P(SentinelServiceTest, ARefusedWriteMakesTheNextRequestAskAgain) {
    Replicated redis;
    Service service(conf(*redis.sentinel, GetParam()));
    ASSERT_EQ(contribute(service.port()), 1);
    ASSERT_EQ(contribute(service.port()), 2);

    // Swapped by hand, which closes no client's connection (Sentinel's own
    // failover would), and the Sentinel told of the new primary.
    ASSERT_EQ(redis.sentinel->Command({"SENTINEL", "REMOVE", std::string(kMaster)}), "+OK\r\n");
    ASSERT_EQ(redis.replica.Command({"REPLICAOF", "NO", "ONE"}), "+OK\r\n");
    ASSERT_EQ(redis.primary.Command({"REPLICAOF", "127.0.0.1", std::to_string(redis.replica.port())}), "+OK\r\n");
    ASSERT_EQ(redis.sentinel->Command({"SENTINEL", "MONITOR", std::string(kMaster), "127.0.0.1",
                                       std::to_string(redis.replica.port()), "1"}),
              "+OK\r\n");

    const auto refused = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(testsupport::ErrorText(refused->body), "READONLY You can't write against a read only replica.");
    EXPECT_EQ(contribute(service.port()), 3);
    EXPECT_EQ(redis.replica.Command({"GET", std::string(kCounter)}), bulk("3"));
}

// No Sentinel answers: the request's text names the master.
TEST_P(SentinelServiceTest, NoSentinelAnswering) {
    testsupport::HeldPort nobody;
    Service service(testsupport::CounterConf(
        "127.0.0.1:1", "prod", "0",
        "redisSentinels = 127.0.0.1:" + std::to_string(nobody.port()) + "\nredisSentinelMaster = mymaster\n" +
            (GetParam() == Mode::kPipelined ? "redisPipelining = true\n" : "")));
    const auto answer = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, R"({"s":5,"m":"redis: no sentinel answered for master \"mymaster\"","d":[]})");
}

INSTANTIATE_TEST_SUITE_P(BothModes, SentinelServiceTest, ::testing::Values(Mode::kPool, Mode::kPipelined),
                         models_testing::ModeName);

// With redisTLS on, the Sentinels are asked over TLS and the primary they
// name is dialled over TLS, each verified against the CA by its own address.
TEST(SentinelTls, SentinelsAndThePrimaryAreReachedOverTls) {
    const testsupport::TempDir certificates("quorvane-sentinel-tls");
    const testsupport::TlsFiles files = testsupport::MakeTlsFiles(certificates.path());
    RedisServer primary(RedisServer::Tls{files.server_cert, files.server_key}, {});
    const Sentinel sentinel(primary.port(), files);
    Service service(testsupport::CounterConf(
        "127.0.0.1:1", "prod", "0",
        "redisSentinels = " + sentinel.address() + "\nredisSentinelMaster = mymaster\nredisTLS = true\n"
        "redisTLSCAFile = " + files.ca_cert.string() + "\n"));
    EXPECT_EQ(contribute(service.port()), 1);
    EXPECT_EQ(contribute(service.port()), 2);
    EXPECT_EQ(primary.Command({"GET", std::string(kCounter)}), bulk("2"));
}

// Sentinel keys the service cannot use stop its start with the reason, and
// quorvane-check reports the same reason at the key's line.
TEST(SentinelSettings, KeysThatCannotWorkStopTheStartAndTheCheckSaysWhy) {
    const std::string check = (std::filesystem::path(QUORVANE_BINARY).parent_path() / "quorvane-check").string();
    const testsupport::TempDir dir("quorvane-sentinel-check");
    const std::filesystem::path file = dir.path() / "check.conf";
    struct Case {
        std::string lines;  // after the four lines of CounterConf
        std::string reason;
        int line;
    };
    const std::vector<Case> cases = {
        {"redisSentinels = 127.0.0.1:26379, sentinel-2\nredisSentinelMaster = mymaster\n",
         R"(redisSentinels = "127.0.0.1:26379, sentinel-2": entry "sentinel-2" is not host:port)", 5},
        {"redisSentinels = 127.0.0.1:26379\n",
         "redisSentinels is set but redisSentinelMaster is not: the Sentinels are asked for the primary by its name",
         5},
        {"redisSentinelMaster = mymaster\n",
         "redisSentinelMaster is set but redisSentinels is not: name the Sentinels to ask (host:port, "
         "comma-separated)",
         5},
        {"redisCluster = true\nredisSentinels = 127.0.0.1:26379\nredisSentinelMaster = mymaster\n",
         "redisSentinels is set and redisCluster is on: a Redis Cluster fails over by itself, without Sentinel; set "
         "one or the other",
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string text = testsupport::CounterConf("127.0.0.1:6379", "dev", "0", c.lines);
        testsupport::WriteFile(file, text);
        const testsupport::CommandResult result = testsupport::RunCommand({check, file.string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, file.string() + ":" + std::to_string(c.line) + ": error: " + c.reason +
                                     ": the service would not start\n" + file.string() + ": 1 error, 0 warnings\n");

        testsupport::Service::Options options;
        options.conf = text;
        options.wait_listening = false;
        Service service(std::move(options));
        EXPECT_EQ(service.process().WaitExit(10s), 1);
        EXPECT_NE(service.Stdout().find(c.reason), std::string::npos) << service.Stdout() << service.Stderr();
    }
}

}  // namespace
