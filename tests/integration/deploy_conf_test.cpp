// The production configuration in deploy/ as the service binary reads it:
// answers are compact, the administration server answers on loopback, the
// time-out it sets closes idle connections, and what an operator needs from
// the journal (why start-up failed, one record per request) reaches standard
// error.
#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The deployed file with this machine's Redis, free ports (the main one the
// test service adds itself unless `port` names one) and a one-second time-out
// in place of its own. The app name stays the deployed one: its log directory
// is usually absent on a test machine, which the service rides out.
std::string deployedConf(const std::string& redis_address, int admin_port, int port = 0) {
    std::istringstream lines(testsupport::ReadFile(DEPLOY_DIR "/app.conf"));
    std::string conf;
    bool has_timeout = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("httpport") && port != 0) line = "httpport = " + std::to_string(port);
        if ((line.starts_with("httpaddr") || line.starts_with("httpport")) && port == 0) continue;
        if (line.starts_with("redisAddress")) line = "redisAddress = " + redis_address;
        if (line.starts_with("AdminPort")) line = "AdminPort = " + std::to_string(admin_port);
        if (line.starts_with("ServerTimeOut")) {
            has_timeout = true;
            line = "ServerTimeOut = 1";
        }
        conf += line + "\n";
    }
    EXPECT_TRUE(has_timeout) << "the production configuration must set a time-out";
    return conf;
}

TEST(DeployConf, ServesCompactAnswersAndClosesIdleConnections) {
    testsupport::RedisServer redis;
    const int admin_port = testsupport::FreePort();
    testsupport::Service service(deployedConf(redis.address(), admin_port));
    const auto counted = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->status, 200);
    EXPECT_EQ(counted->body, testsupport::SuccessBody(1));
    EXPECT_FALSE(counted->HasHeader("Server"));
    // The administration server listens on loopback.
    const auto ready = testsupport::HttpGet(admin_port, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->body, "ok");

    testsupport::RawConnection idle("127.0.0.1", service.port());
    ASSERT_TRUE(idle.connected());
    const auto started = Clock::now();
    EXPECT_TRUE(idle.WaitClosed(5s));
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_EQ(idle.received(), "");
}

// Under systemd only the standard streams reach the journal, which is what
// `systemctl status` shows: each start-up failure must say why there, not
// only in the log file.
TEST(DeployConf, AStartUpFailureSaysWhyOnStandardError) {
    testsupport::RedisServer redis;
    testsupport::Service holder(testsupport::CounterConf(redis.address()));
    struct Case {
        const char* name;
        int port;
        int admin_port;
    };
    const int free_admin = testsupport::FreePort();
    const Case cases[] = {
        {"the service's port", holder.port(), free_admin},
        {"the administration port", testsupport::FreePort(), holder.port()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Service::Options options;
        options.conf = deployedConf(redis.address(), c.admin_port, c.port);
        options.add_listen = false;
        options.wait_listening = false;
        testsupport::Service failed(options);
        EXPECT_EQ(failed.process().WaitExit(10s), 1);
        EXPECT_NE(failed.Stderr().find("listen:  listen tcp 127.0.0.1:" + std::to_string(holder.port()) +
                                       ": bind: Address already in use"),
                  std::string::npos)
            << failed.Stderr();
        EXPECT_EQ(failed.Stdout(), "");
    }
}

// AccessLogs in the deployed file: one record per request, on standard error,
// each a line of its own.
TEST(DeployConf, RecordsEveryRequestOnStandardError) {
    testsupport::RedisServer redis;
    testsupport::Service service(deployedConf(redis.address(), testsupport::FreePort()));
    ASSERT_TRUE(testsupport::HttpPost(service.port(), "/v1/contribution"));
    ASSERT_TRUE(testsupport::HttpGet(service.port(), "/no/such/page"));
    const std::string post = "\"POST /v1/contribution HTTP/1.1 200 0\"";
    const std::string missing = "\"GET /no/such/page HTTP/1.1 404 0\"";
    ASSERT_TRUE(testsupport::WaitFor([&] { return service.Stderr().find(missing) != std::string::npos; }))
        << service.Stderr();
    const std::string err = service.Stderr();
    EXPECT_NE(err.find(post), std::string::npos) << err;
    EXPECT_EQ(err.find("\n\n"), std::string::npos) << err;
    EXPECT_EQ(service.Stdout(), "");
}

}  // namespace
