// The production configuration in deploy/ as the service binary reads it:
// answers are compact, the administration server answers on loopback, the
// time-out it sets closes idle connections, and what an operator needs from
// the journal (why start-up failed, one record per request, why requests fail
// while Redis does) reaches standard error.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// The deployed file for a service under load: without the per-client limit,
// which would answer most of one client's requests itself, and with `extra`.
std::string loadConf(const std::string& redis_address, int admin_port, std::string_view extra,
                     bool log_failures = true) {
    std::istringstream lines(deployedConf(redis_address, admin_port));
    std::string conf;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("rateLimit")) continue;
        if (line.starts_with("logRedisFailures") && !log_failures) continue;
        conf += line + "\n";
    }
    return conf + std::string(extra);
}

std::size_t countOf(const std::string& text, std::string_view piece) {
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

constexpr std::string_view kRecordStart = "\"POST /v1/contribution HTTP/1.1\" ";
// A failure line as the stderr sink writes it: after the level tag and the
// file-and-line part.
constexpr std::string_view kFailureLine = "] redis: ";

// Standard error once `expected` contribution records are on it (they are
// written after their answers, so lines logged while answering come before).
std::string stderrWithRecords(const testsupport::Service& service, std::size_t expected) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return countOf(service.Stderr(), kRecordStart) >= expected; }))
        << service.Stderr();
    return service.Stderr();
}

// `count` contributions one after another, each answered 200.
void contributeHealthy(const testsupport::Service& service, int count) {
    for (int i = 0; i < count; ++i) {
        const auto answer = testsupport::HttpPost(service.port(), "/v1/contribution");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
    }
}

// An error text as written in an envelope, back to the text itself: the JSON
// writer escapes '<', '>' and '&' (a socket text's "->"), quotes and
// backslashes.
std::string unescaped(std::string_view json) {
    std::string text;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\' || i + 1 == json.size()) {
            text.push_back(json[i]);
        } else if (json[i + 1] == 'u' && i + 5 < json.size()) {
            text.push_back(static_cast<char>(std::stoi(std::string(json.substr(i + 2, 4)), nullptr, 16)));
            i += 5;
        } else {
            text.push_back(json[++i]);
        }
    }
    return text;
}

struct Outage {
    std::string healthy_before;  // standard error before Redis stopped
    std::string during;          // what was added from then until the last failure's record
    std::string healthy_after;   // what was added by contributions after that
    std::map<std::string, int> failed_texts;  // the 500 answers' texts, and how many of each
    int failed = 0;
};

// Contributions from four clients at once while Redis stops for a while
// and starts again, with healthy contributions before and after.
Outage contributeThroughAnOutage(testsupport::RedisServer& redis, const testsupport::Service& service) {
    Outage outage;
    constexpr int kHealthy = 20;
    contributeHealthy(service, kHealthy);
    outage.healthy_before = stderrWithRecords(service, kHealthy);

    std::atomic<bool> stop{false};
    std::atomic<bool> restarted{false};
    std::atomic<int> answered{0};
    std::atomic<int> counted_after_restart{0};
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            while (!stop) {
                const auto answer = testsupport::HttpPost(service.port(), "/v1/contribution");
                if (!answer) continue;
                ++answered;
                if (answer->status == 200 && restarted) ++counted_after_restart;
                if (answer->status != 500) continue;
                std::lock_guard lock(mutex);
                ++outage.failed_texts[unescaped(testsupport::ErrorText(answer->body))];
                ++outage.failed;
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    redis.Stop();
    std::this_thread::sleep_for(2500ms);
    redis.Start();
    restarted = true;
    EXPECT_TRUE(testsupport::WaitFor([&] { return counted_after_restart >= 50; }));
    stop = true;
    for (std::thread& client : clients) client.join();

    const std::string during = stderrWithRecords(service, kHealthy + static_cast<std::size_t>(answered.load()));
    outage.during = during.substr(outage.healthy_before.size());
    contributeHealthy(service, kHealthy);
    const std::string after = stderrWithRecords(service, 2 * kHealthy + static_cast<std::size_t>(answered.load()));
    outage.healthy_after = after.substr(during.size());
    return outage;
}

// Milliseconds since midnight of a log line's time header
// ("2026/12/18 12:20:00.123 ...").
long headerMs(const std::string& line) {
    return ((std::stol(line.substr(11, 2)) * 60 + std::stol(line.substr(14, 2))) * 60 + std::stol(line.substr(17, 2))) *
               1000 +
           std::stol(line.substr(20, 3));
}

// The failure lines in `text`, each whole with its time header.
std::vector<std::string> failureLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(kFailureLine) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// deploy/app.conf turns logRedisFailures on: an outage under load puts its
// reason on standard error (the journal) at warning level, then at most a
// line a second per kind of failure with a count, then one recovery line
// whose counts add up to the requests that failed; nothing while Redis is up.
void expectOutageExplained(const Outage& outage) {
    EXPECT_EQ(failureLines(outage.healthy_before), std::vector<std::string>{}) << outage.healthy_before;
    EXPECT_EQ(failureLines(outage.healthy_after), std::vector<std::string>{}) << outage.healthy_after;
    ASSERT_GT(outage.failed, 0);

    const std::vector<std::string> lines = failureLines(outage.during);
    ASSERT_GE(lines.size(), 2u) << outage.during;
    // Each ends with the id of the request that failed (the latest, for a
    // count), the id its record carries.
    const std::regex first(R"(.* \[W\] \[[^\]]+\] redis: (\w+) failure: (.*) request ([0-9a-f]{32}))");
    const std::regex repeated(
        R"(.* \[W\] \[[^\]]+\] redis: (\w+) failures: (\d+) since the last line, latest: (.*) request ([0-9a-f]{32}))");
    const std::regex recovered(R"(.* \[W\] \[[^\]]+\] redis: recovered after \d+\.\d{3} s; failed: (.*))");
    std::map<std::string, int> counted;   // by kind, from the failure lines of this spell
    std::map<std::string, long> last_at;  // by kind, the time of its last line in this spell
    int all = 0;                          // every failure the recovery lines total
    // A recovery line ends a spell of failures: "dial 812 (12 since its last
    // line), io 3": each kind's total is what its lines counted and what no
    // line had counted yet. A request that succeeds on a connection still
    // open while Redis goes away ends a spell early, so one may come before
    // the last.
    const std::regex total(R"((\w+) (\d+)(?: \((\d+) since its last line\))?(?:, |$))");
    const auto closeSpell = [&](const std::string& totals) {
        std::size_t kinds = 0;
        for (auto it = std::sregex_iterator(totals.begin(), totals.end(), total); it != std::sregex_iterator(); ++it) {
            const std::string kind = (*it)[1];
            const int unwritten = (*it)[3].matched ? std::stoi((*it)[3]) : 0;
            const auto lines_counted = counted.find(kind);
            EXPECT_EQ(std::stoi((*it)[2]), (lines_counted == counted.end() ? 0 : lines_counted->second) + unwritten)
                << kind;
            all += std::stoi((*it)[2]);
            ++kinds;
        }
        EXPECT_EQ(kinds, counted.size()) << totals;
        counted.clear();
        last_at.clear();
    };
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch match;
        std::string kind, reason, id;
        int count = 1;
        if (std::regex_match(lines[i], match, first)) {
            kind = match[1];
            reason = match[2];
            id = match[3];
            EXPECT_EQ(last_at.count(kind), 0u) << "a kind's first line comes first";
        } else if (std::regex_match(lines[i], match, repeated)) {
            kind = match[1];
            count = std::stoi(match[2]);
            reason = match[3];
            id = match[4];
            ASSERT_EQ(last_at.count(kind), 1u) << "a count before the kind's first line";
            // The reporter spaces a kind's lines by a second on its own clock;
            // the header is taken a moment later, after the reporter's lock.
            long apart = headerMs(lines[i]) - last_at[kind];
            if (apart < 0) apart += 24L * 3600 * 1000;  // midnight passed
            EXPECT_GE(apart, 900);
        } else if (std::regex_match(lines[i], match, recovered)) {
            closeSpell(match[1]);
            continue;
        } else {
            ADD_FAILURE() << "not a failure line";
            continue;
        }
        // The reason is the text a client got, and the id a failed request's record's.
        EXPECT_EQ(outage.failed_texts.count(reason), 1u) << reason;
        EXPECT_NE(outage.during.find("\" 500 "), std::string::npos);
        EXPECT_NE(outage.during.find("request_id=" + id + " "), std::string::npos) << id;
        counted[kind] += count;
        last_at[kind] = headerMs(lines[i]);
    }

    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines.back(), match, recovered)) << lines.back();
    closeSpell(match[1]);
    // Together, every 500.
    EXPECT_EQ(all, outage.failed);
}

TEST(DeployConf, ARedisOutageIsExplainedOnStandardErrorWithoutALinePerRequest) {
    testsupport::RedisServer redis;
    const testsupport::HeldPort admin;
    const testsupport::Service service(loadConf(redis.address(), admin.port(), ""));
    expectOutageExplained(contributeThroughAnOutage(redis, service));
}

TEST(DeployConf, ARedisOutageIsExplainedLikewiseWithPipelining) {
    testsupport::RedisServer redis;
    const testsupport::HeldPort admin;
    const testsupport::Service service(loadConf(redis.address(), admin.port(), "redisPipelining = true\n"));
    expectOutageExplained(contributeThroughAnOutage(redis, service));
}

// Without logRedisFailures an outage writes what it always did: records only.
TEST(DeployConf, WithoutTheKeyAnOutageWritesNoFailureLine) {
    testsupport::RedisServer redis;
    const testsupport::HeldPort admin;
    const testsupport::Service service(loadConf(redis.address(), admin.port(), "", false));
    const Outage outage = contributeThroughAnOutage(redis, service);
    EXPECT_GT(outage.failed, 0);
    EXPECT_EQ(failureLines(outage.healthy_before + outage.during + outage.healthy_after), std::vector<std::string>{});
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
