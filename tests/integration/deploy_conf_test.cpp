// The production configuration in deploy/ as the service binary reads it:
// answers are compact, the administration server answers on loopback, the
// time-out it sets closes idle connections, and what an operator needs from
// the journal (why start-up failed, one record per request) reaches standard
// error.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kCheck = (fs::path(QUORVANE_BINARY).parent_path() / "quorvane-check").string();

void replaceLine(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find("\n" + from + "\n");
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at + 1, from.size(), to);
}

struct Outcome {
    int status = -1;
    std::string output;  // standard output, then standard error
};

// Runs a program to its end in `cwd`.
Outcome run(const std::vector<std::string>& argv, const fs::path& cwd,
            std::vector<std::pair<std::string, std::string>> env = {}) {
    testsupport::TempDir out("quorvane-out");
    testsupport::Process::Options options;
    options.argv = argv;
    options.cwd = cwd;
    options.env = std::move(env);
    options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    options.stdout_path = out.path() / "stdout.txt";
    options.stderr_path = out.path() / "stderr.txt";
    testsupport::Process process(options);
    Outcome result;
    result.status = process.WaitExit(60s).value_or(-1);
    result.output = testsupport::ReadFile(options.stdout_path) + testsupport::ReadFile(options.stderr_path);
    return result;
}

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
    const testsupport::HeldPort held;
    const int admin_port = held.port();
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
    const testsupport::HeldPort free_admin, free_port;
    const Case cases[] = {
        {"the service's port", holder.port(), free_admin.port()},
        {"the administration port", free_port.port(), holder.port()},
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
// each a line of its own, in the combined format with the body bytes sent,
// the request's id and its wait for Redis (none for a page that is not there).
TEST(DeployConf, RecordsEveryRequestOnStandardError) {
    testsupport::RedisServer redis;
    const testsupport::HeldPort admin;
    testsupport::Service service(deployedConf(redis.address(), admin.port()));
    const auto contributed = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(contributed);
    const auto not_found = testsupport::HttpGet(service.port(), "/no/such/page");
    ASSERT_TRUE(not_found);
    const std::regex post(R"( 127\.0\.0\.1 - - \[[^\]]+\] "POST /v1/contribution HTTP/1\.1" 200 )" +
                          std::to_string(contributed->body.size()) +
                          R"( "-" "-" request_id=[0-9a-f]{32} redis_time=\d+\.\d{3}\n)");
    const std::regex missing_record(
        R"( 127\.0\.0\.1 - - \[[^\]]+\] "GET /no/such/page HTTP/1\.1" 404 )" + std::to_string(not_found->body.size()) +
        R"( "-" "-" request_id=[0-9a-f]{32} redis_time=-\n)");
    const std::string missing = "\"GET /no/such/page HTTP/1.1\" 404 ";
    ASSERT_TRUE(testsupport::WaitFor([&] { return service.Stderr().find(missing) != std::string::npos; }))
        << service.Stderr();
    const std::string err = service.Stderr();
    EXPECT_TRUE(std::regex_search(err, post)) << err;
    EXPECT_TRUE(std::regex_search(err, missing_record)) << err;
    EXPECT_EQ(err.find("\n\n"), std::string::npos) << err;
    EXPECT_EQ(service.Stdout(), "");
}

// The files the repository ships are what the check calls sound: no error,
// no warning.
TEST(DeployConf, ShippedConfigurationsPassTheCheck) {
    for (const std::string& file : {std::string(PROJECT_DIR "/config/app.conf"), std::string(DEPLOY_DIR "/app.conf"),
                                   std::string(DEPLOY_DIR "/1.app.conf"), std::string(DEPLOY_DIR "/2.app.conf")}) {
        const Outcome checked = run({kCheck, file}, PROJECT_DIR);
        EXPECT_EQ(checked.status, 0) << file;
        EXPECT_EQ(checked.output, file + ": ok\n");
    }
}

// Without a file the check reads what the service would read when started in
// the same folder, the variant variable included, as the unit's ExecStartPre
// does; errors fail it, warnings alone do not.
TEST(DeployConf, TheCheckReadsWhatTheServiceWouldInTheCurrentFolder) {
    if (fs::exists("/data/repo/quorvane/src/config/app.conf")) {
        GTEST_SKIP() << "the fixed-path file is present here and would be checked too";
    }
    testsupport::TempDir dir("quorvane-check");
    const fs::path conf = dir.path() / "conf";
    testsupport::WriteFile(conf / "app.conf",
                           "appname = q\nrunmode = prod\nredisAdress = 127.0.0.1:6379\nredisDb = 0\n");
    testsupport::WriteFile(conf / "2.app.conf",
                           "include app.conf\nredisAddress = 127.0.0.1:6379\nAcessLogs = true\n");
    const std::string file = fs::canonical(conf).string();

    const Outcome broken = run({kCheck}, dir.path());
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.output,
              file + "/app.conf:3: warning: unknown key \"redisAdress\": nothing reads it; did you mean "
                     "\"redisAddress\"?\n" +
                  file + "/app.conf: error: redisAddress is not set: every request would fail with \"dial tcp: "
                         "missing address\"\n" +
                  file + "/app.conf: 1 error, 1 warning\n");

    const Outcome warned = run({kCheck}, dir.path(), {{"QUORVANE_CONF_VARIANT", "2"}});
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.output,
              file + "/app.conf:3: warning: unknown key \"redisAdress\": nothing reads it; did you mean "
                     "\"redisAddress\"?\n" +
                  file + "/2.app.conf:3: warning: unknown key \"AcessLogs\": nothing reads it; did you mean "
                         "\"AccessLogs\"?\n" +
                  file + "/2.app.conf: 0 errors, 2 warnings\n");

    testsupport::TempDir empty("quorvane-check");
    const Outcome none = run({kCheck}, empty.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.output.find("error: no configuration file: neither conf/app.conf "), std::string::npos)
        << none.output;
}

// A key the README documents that the check calls unknown would teach
// operators to ignore its warnings.
TEST(DeployConf, TheCheckKnowsEveryKeyTheReadmeDocuments) {
    std::istringstream readme(testsupport::ReadFile(PROJECT_DIR "/README.md"));
    std::string conf = "[documented]\n";
    bool in_configuration = false;
    int keys = 0;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("## ")) in_configuration = line == "## Configuration";
        if (!in_configuration || !line.starts_with("| `")) continue;
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (auto open = cell.find('`'); open != std::string::npos; open = cell.find('`', cell.find('`', open + 1) + 1)) {
            const auto close = cell.find('`', open + 1);
            const std::string key = cell.substr(open + 1, close - open - 1);
            if (key.starts_with("QUORVANE_")) continue;  // environment variables, not keys
            conf += key + " =\n";
            ++keys;
        }
    }
    EXPECT_GE(keys, 30);
    testsupport::TempDir dir("quorvane-check");
    testsupport::WriteFile(dir.path() / "app.conf", conf);
    const Outcome checked = run({kCheck, (dir.path() / "app.conf").string()}, dir.path());
    EXPECT_EQ(checked.output.find("unknown key"), std::string::npos) << checked.output;
}

// The template unit's instances, started from their files side by side in
// one working directory as systemd starts them: each serves on its own port
// and administration port, writes its own log file, and both count on the
// same Redis. The check the unit runs first passes for each.
TEST(DeployConf, TwoInstancesRunSideBySideFromTheirOwnFiles) {
    testsupport::RedisServer redis;
    testsupport::TempDir dir("quorvane-instances");
    testsupport::WriteFile(dir.path() / "conf/app.conf", deployedConf(redis.address(), 8088, 8080));

    struct Instance {
        std::string name;
        testsupport::HeldPort held, held_admin;  // the service sets SO_REUSEADDR and listens beside them
        int port = held.port();
        int admin_port = held_admin.port();
        std::string appname;
        std::unique_ptr<testsupport::Process> process;
        fs::path log() const { return fs::path("/data/repo") / appname / "logs" / (appname + ".log"); }
    };
    Instance instances[2];
    bool logs_usable = true;
    for (int i = 0; i < 2; ++i) {
        Instance& instance = instances[i];
        instance.name = std::to_string(i + 1);
        instance.appname = "qinstance-" + instance.name + "-" + std::to_string(::getpid());
        std::error_code ec;
        fs::create_directories(instance.log().parent_path(), ec);
        logs_usable = logs_usable && !ec;
        std::string own = "\n" + testsupport::ReadFile(fs::path(DEPLOY_DIR) / (instance.name + ".app.conf"));
        replaceLine(own, "appname = quorvane-" + instance.name, "appname = " + instance.appname);
        replaceLine(own, "httpport = " + std::to_string(8080 + i), "httpport = " + std::to_string(instance.port));
        replaceLine(own, "AdminPort = " + std::to_string(8088 + i), "AdminPort = " + std::to_string(instance.admin_port));
        testsupport::WriteFile(dir.path() / "conf" / (instance.name + ".app.conf"), own);

        const std::vector<std::pair<std::string, std::string>> env = {{"QUORVANE_CONF_VARIANT", instance.name}};
        const Outcome checked = run({kCheck}, dir.path(), env);
        EXPECT_EQ(checked.status, 0) << checked.output;

        testsupport::Process::Options options;
        options.argv = {QUORVANE_BINARY};
        options.cwd = dir.path();
        options.env = env;
        options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        options.stderr_path = dir.path() / (instance.name + ".stderr");
        instance.process = std::make_unique<testsupport::Process>(options);
    }
    for (int i = 0; i < 2; ++i) {
        const Instance& instance = instances[i];
        SCOPED_TRACE("instance " + instance.name);
        ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::HttpGet(instance.admin_port, "/healthz").has_value(); }))
            << testsupport::ReadFile(dir.path() / (instance.name + ".stderr"));
        const auto counted = testsupport::HttpPost(instance.port, "/v1/contribution");
        ASSERT_TRUE(counted);
        EXPECT_EQ(counted->body, testsupport::SuccessBody(i + 1));
        if (logs_usable) {
            EXPECT_TRUE(fs::is_regular_file(instance.log())) << instance.log();
        }
    }
    for (Instance& instance : instances) {
        instance.process->Signal(SIGTERM);
        EXPECT_EQ(instance.process->WaitExit(30s), 0);
        std::error_code ec;
        fs::remove_all(fs::path("/data/repo") / instance.appname, ec);
    }
}

}  // namespace
