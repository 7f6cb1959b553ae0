// The reverse-proxy configuration of deploy/ in front of two instances of the
// service binary and one Redis, installed into Debian's stock nginx layout as
// its own comment says: with the stock default site still enabled nginx -t
// refuses the pair; with it removed, nginx from this machine, on loopback,
// spreads contributions over both instances, and the values that come back
// are distinct and complete; and one request is found by its id in nginx's
// access log and in the record of the instance that answered it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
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

// Replaces the one line that is exactly `from` (leading white space aside),
// failing the test when there is none.
void replaceLine(std::string& text, const std::string& from, const std::string& to) {
    std::istringstream lines(text);
    std::string out;
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line.substr(first) == from) {
            line = line.substr(0, first) + to;
            ++found;
        }
        out += line + "\n";
    }
    EXPECT_EQ(found, 1) << from;
    text = out;
}

struct Outcome {
    int status = -1;
    std::string output;
};

// Debian's stock nginx layout (the package's nginx.conf and default site)
// copied into a temporary folder, with what would touch the machine (pid
// file, logs, temporary files, the conf.d and sites-enabled folders) moved
// inside it, and port 80 of every site moved to one free loopback port
// (IPv6 listeners dropped, as a test machine may have no IPv6).
class StockNginx {
public:
    explicit StockNginx(int port) : port_(port) {
        std::string main = testsupport::ReadFile("/etc/nginx/nginx.conf");
        replaceLine(main, "user www-data;", "");
        replaceLine(main, "pid /run/nginx.pid;", "pid " + path("nginx.pid") + ";");
        replaceLine(main, "error_log /var/log/nginx/error.log;", "error_log " + path("error.log") + ";");
        replaceLine(main, "access_log /var/log/nginx/access.log;", "access_log " + path("access.log") + ";");
        replaceLine(main, "include /etc/nginx/conf.d/*.conf;", "include " + path("conf.d") + "/*.conf;");
        replaceLine(main, "include /etc/nginx/sites-enabled/*;", "include " + path("sites-enabled") + "/*;");
        testsupport::WriteFile(dir_.path() / "nginx.conf", main);
        testsupport::WriteFile(dir_.path() / "conf.d/temp-paths.conf",
                               "client_body_temp_path " + path("body") + ";\nproxy_temp_path " + path("proxy") +
                                   ";\nfastcgi_temp_path " + path("fastcgi") + ";\nuwsgi_temp_path " +
                                   path("uwsgi") + ";\nscgi_temp_path " + path("scgi") + ";\n");
        std::filesystem::create_directories(dir_.path() / "sites-enabled");
        enableSite("default", testsupport::ReadFile("/etc/nginx/sites-available/default"));
    }

    // A site in sites-available, linked from sites-enabled, as Debian's
    // layout has it.
    void enableSite(const std::string& name, std::string site) {
        replaceLine(site, "listen 80 default_server;", "listen 127.0.0.1:" + std::to_string(port_) + " default_server;");
        replaceLine(site, "listen [::]:80 default_server;", "");
        testsupport::WriteFile(dir_.path() / "sites-available" / name, site);
        std::filesystem::create_symlink("../sites-available/" + name, dir_.path() / "sites-enabled" / name);
    }
    void disableSite(const std::string& name) { std::filesystem::remove(dir_.path() / "sites-enabled" / name); }

    std::vector<std::string> argv(bool test_only) const {
        // nginx's own prefix stays: the stock modules-enabled files name their
        // modules relative to it.
        std::vector<std::string> args = {kNginx, "-c", path("nginx.conf"), "-e", path("error.log"),
                                         "-g", "daemon off; master_process off;"};
        if (test_only) args.push_back("-t");
        return args;
    }

    // nginx -t on the layout as it stands.
    Outcome Test() const {
        testsupport::Process::Options options;
        options.argv = argv(true);
        options.stderr_path = dir_.path() / "test.txt";
        testsupport::Process nginx(options);
        Outcome outcome;
        outcome.status = nginx.WaitExit(30s).value_or(-1);
        outcome.output = testsupport::ReadFile(options.stderr_path);
        return outcome;
    }

    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

private:
    testsupport::TempDir dir_{"quorvane-nginx"};
    int port_;
};

// One instance of the service with its administration server, to count what
// it served, and the configuration lines given.
struct Instance {
    explicit Instance(const std::string& redis_address, const std::string& extra = "")
        : admin_port(held.port()),
          service(testsupport::CounterConf(redis_address, "prod", "0",
                                           "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
                                               std::to_string(admin_port) + "\n" + extra)) {}

    // Contributions this instance answered with 200.
    double served() const {
        const auto metrics = testsupport::HttpGet(admin_port, "/metrics");
        if (!metrics) return -1;
        const std::string name = "quorvane_http_requests_total{method=\"POST\",route=\"/v1/contribution\",code=\"200\"} ";
        const std::size_t at = metrics->body.find(name);
        return at == std::string::npos ? 0 : std::stod(metrics->body.substr(at + name.size()));
    }

    testsupport::HeldPort held;
    int admin_port;
    Service service;
};

// The deployed site in front of `first` and `second`, alone in Debian's
// layout, its access log moved into the layout's folder.
std::string deployedSite(const Instance& first, const Instance& second, const StockNginx& layout) {
    std::string site = testsupport::ReadFile(DEPLOY_DIR "/nginx.conf");
    replaceAll(site, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(first.service.port()));
    replaceAll(site, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(second.service.port()));
    replaceLine(site, "access_log /var/log/nginx/quorvane.access.log quorvane;",
                "access_log " + layout.path("quorvane.access.log") + " quorvane;");
    return site;
}

// The line of `text` that holds `needle`; "" when none does.
std::string lineWith(const std::string& text, const std::string& needle) {
    const std::size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// One contribution through the deployed proxy: the id nginx made for it is
// what nginx's access log and the answering instance's combined record both
// end with, and the instance's record has the bytes the client got.
TEST(DeployNginx, OneRequestIsFoundByItsIdInBothLogs) {
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << kNginx << " is not installed";
    RedisServer redis;
    // As the deployed app.conf has it: records in the combined format on
    // standard error, nginx on loopback believed about the id it sends.
    const std::string records =
        "AccessLogs = true\nAccessLogsFormat = COMBINED_FORMAT\nLogOutputs = stderr,{\"level\":7}\n"
        "trustedProxies = 127.0.0.1, ::1\n";
    Instance first(redis.address(), records);
    Instance second(redis.address(), records);

    const testsupport::HeldPort held;  // nginx sets SO_REUSEADDR, so it listens beside the hold
    const int port = held.port();
    StockNginx layout(port);
    layout.disableSite("default");
    layout.enableSite("quorvane", deployedSite(first, second, layout));
    const Outcome tested = layout.Test();
    ASSERT_EQ(tested.status, 0) << tested.output;
    EXPECT_EQ(tested.output.find("[warn]"), std::string::npos) << tested.output;

    testsupport::Process::Options options;
    options.argv = layout.argv(false);
    options.stderr_path = layout.path("stderr.txt");
    testsupport::Process nginx(options);
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::HttpGet(port, "/v1/second").has_value(); }))
        << testsupport::ReadFile(layout.path("stderr.txt")) << testsupport::ReadFile(layout.path("error.log"));

    const auto answer = testsupport::HttpExchange(
        port,
        "POST /v1/contribution HTTP/1.1\r\nHost: localhost\r\nUser-Agent: follow \"me\"\r\n"
        "Referer: http://example.org/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 200) << answer->raw;
    const std::string id = answer->Header("X-Request-ID");
    ASSERT_EQ(id.size(), 32u) << answer->raw;

    const std::string nginx_log = layout.path("quorvane.access.log");
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFile(nginx_log).find(id) != std::string::npos; }))
        << testsupport::ReadFile(nginx_log);
    const std::string proxied = lineWith(testsupport::ReadFile(nginx_log), "request_id=" + id);
    EXPECT_TRUE(std::regex_match(
        proxied, std::regex(R"(127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )"
                            R"("POST /v1/contribution HTTP/1\.1" 200 )" +
                            std::to_string(answer->body.size()) +
                            R"( "http://example\.org/" "follow \\x22me\\x22" request_id=)" + id +
                            R"( upstream_time=\d+\.\d{3})")))
        << proxied;

    // The instance that answered has the id; the other never saw it.
    const auto recorded = [&id](const Instance& instance) {
        return instance.service.Stderr().find("request_id=" + id) != std::string::npos;
    };
    ASSERT_TRUE(testsupport::WaitFor([&] { return recorded(first) || recorded(second); }))
        << first.service.Stderr() << second.service.Stderr();
    EXPECT_NE(recorded(first), recorded(second));
    const std::string record = lineWith((recorded(first) ? first : second).service.Stderr(), "request_id=" + id);
    // After the logger's own time and level: nginx's address (the client
    // nginx names in X-Forwarded-For), the request as nginx sent it, the body
    // bytes the client got, the id and the time waited for the INCR.
    EXPECT_TRUE(std::regex_search(
        record, std::regex(R"( 127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )"
                           R"("POST /v1/contribution HTTP/1\.1" 200 )" +
                           std::to_string(answer->body.size()) +
                           R"( "http://example\.org/" "follow \\x22me\\x22" request_id=)" + id +
                           R"( redis_time=\d+\.\d{3}$)")))
        << record;
    std::cout << "nginx:    " << proxied << "\ninstance: " << record << "\n";
    nginx.Signal(SIGTERM);
    EXPECT_TRUE(nginx.WaitExit(10s).has_value());
}

TEST(DeployNginx, ContributionsThroughTheProxyAreDistinctAndComplete) {
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << kNginx << " is not installed";
    RedisServer redis;
    Instance first(redis.address());
    Instance second(redis.address());

    // The deployed site, pointed at this test's instances, installed as its
    // comment says: first beside the stock default site, then without it.
    const testsupport::HeldPort held;  // nginx sets SO_REUSEADDR, so it listens beside the hold
    const int port = held.port();
    StockNginx layout(port);
    layout.enableSite("quorvane", deployedSite(first, second, layout));
    const Outcome both = layout.Test();
    EXPECT_NE(both.status, 0);
    EXPECT_NE(both.output.find("a duplicate default server for 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << both.output;
    layout.disableSite("default");
    const Outcome alone = layout.Test();
    ASSERT_EQ(alone.status, 0) << alone.output;
    EXPECT_EQ(alone.output.find("[warn]"), std::string::npos) << alone.output;

    testsupport::Process::Options options;
    options.argv = layout.argv(false);
    options.stderr_path = layout.path("stderr.txt");
    testsupport::Process nginx(options);
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::HttpGet(port, "/v1/second").has_value(); }))
        << testsupport::ReadFile(layout.path("stderr.txt")) << testsupport::ReadFile(layout.path("error.log"));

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
