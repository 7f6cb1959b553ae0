// The production configuration in deploy/ as the service binary reads it:
// answers are compact, the administration server answers on loopback, and
// the time-out it sets closes idle connections.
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
// test service adds itself) and a one-second time-out in place of its own.
std::string deployedConf(const std::string& redis_address, int admin_port) {
    std::istringstream lines(testsupport::ReadFile(DEPLOY_DIR "/app.conf"));
    std::string conf;
    bool has_timeout = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("httpaddr") || line.starts_with("httpport")) continue;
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

}  // namespace
