// The reverse-proxy configuration of deploy/ in front of two instances of the
// service binary and one Redis: nginx from this machine, on loopback, spreads
// contributions over both instances, and the values that come back are
// distinct and complete.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::Service;

constexpr const char* kNginx = "/usr/sbin/nginx";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// One instance of the service with its administration server, to count what it served.
struct Instance {
    explicit Instance(const std::string& redis_address)
        : admin_port(testsupport::FreePort()),
          service(testsupport::CounterConf(redis_address, "prod", "0",
                                           "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
                                               std::to_string(admin_port) + "\n")) {}

    // Contributions this instance answered with 200.
    double served() const {
        const auto metrics = testsupport::HttpGet(admin_port, "/metrics");
        if (!metrics) return -1;
        const std::string name = "quorvane_http_requests_total{method=\"POST\",route=\"/v1/contribution\",code=\"200\"} ";
        const std::size_t at = metrics->body.find(name);
        return at == std::string::npos ? 0 : std::stod(metrics->body.substr(at + name.size()));
    }

    int admin_port;
    Service service;
};

TEST(DeployNginx, ContributionsThroughTheProxyAreDistinctAndComplete) {
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << kNginx << " is not installed";
    RedisServer redis;
    Instance first(redis.address());
    Instance second(redis.address());

    // The deployed site, pointed at this test's instances and a free port.
    const int port = testsupport::FreePort();
    std::string site = testsupport::ReadFile(DEPLOY_DIR "/nginx.conf");
    replaceAll(site, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(first.service.port()));
    replaceAll(site, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(second.service.port()));
    replaceAll(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
    testsupport::TempDir dir("quorvane-nginx");
    const std::string d = dir.path().string();
    testsupport::WriteFile(dir.path() / "site.conf", site);
    // One process, no daemon, everything under the temporary folder.
    testsupport::WriteFile(dir.path() / "nginx.conf",
                           "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                               "/error.log warn;\nevents { worker_connections 512; }\nhttp {\n  access_log " + d +
                               "/access.log;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                               "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d +
                               "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n  include " + d + "/site.conf;\n}\n");
    testsupport::Process::Options options;
    options.argv = {kNginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    options.stderr_path = dir.path() / "stderr.txt";
    testsupport::Process nginx(options);
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::HttpGet(port, "/v1/second").has_value(); }))
        << testsupport::ReadFile(dir.path() / "stderr.txt") << testsupport::ReadFile(dir.path() / "error.log");

    constexpr int kClients = 10;
    constexpr int kEach = 50;
    std::vector<long long> values;
    std::mutex values_lock;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const auto answer = testsupport::HttpPost(port, "/v1/contribution");
                const std::lock_guard lock(values_lock);
                if (!answer || answer->status != 200 || answer->Header("X-Request-ID").size() != 32) {
                    failures.push_back(answer ? answer->raw : "no answer");
                    continue;
                }
                values.push_back(testsupport::SuccessValue(answer->body));
            }
        });
    }
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();

    std::sort(values.begin(), values.end());
    std::vector<long long> expected(kClients * kEach);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<long long>(i) + 1;
    EXPECT_EQ(values, expected);
    // Both instances took their share.
    const double a = first.served();
    const double b = second.served();
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_EQ(a + b, kClients * kEach);
    nginx.Signal(SIGTERM);
    EXPECT_TRUE(nginx.WaitExit(10s).has_value());
}

}  // namespace
