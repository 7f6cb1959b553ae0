// Redis over TLS, against real redis-servers that speak TLS on their port
// (with a plain port beside it for the test's own commands), with
// certificates made for the run: the counter store in both ways of reaching
// Redis, then the service binary. A server the CA vouches for under the name
// dialled counts; one it does not, or under another name, gets a clear error
// and nothing is written; a server that asks for a client certificate counts
// only when one is shown.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/tls.hpp"
#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

namespace net = boost::asio;
using models_testing::OutcomeText;
using models_testing::Counter;
using models_testing::Mode;
using models_testing::RunAwaitable;
using testsupport::HttpGet;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;
using namespace std::chrono_literals;

// Our end's port is the system's choice; texts are compared with it masked
// (in a JSON answer the ">" comes escaped).
std::string maskLocalPort(const std::string& text) {
    static const std::regex local(R"(127\.0\.0\.1:[0-9]+-(>|\\u003e))");
    return std::regex_replace(text, local, "127.0.0.1:*-$1");
}

class TlsTest : public ::testing::TestWithParam<Mode> {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir("quorvane-tls");
        files_ = new testsupport::TlsFiles(testsupport::MakeTlsFiles(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete files_;
        delete dir_;
        files_ = nullptr;
        dir_ = nullptr;
    }
    static const testsupport::TlsFiles& files() { return *files_; }

    // A server with the certificate the test's CA signed.
    static RedisServer::Tls signedServer(bool auth_clients = false) {
        return {files().server_cert, files().server_key, auth_clients ? files().ca_cert : "", auth_clients};
    }

    static std::shared_ptr<const models::TlsContext> context(models::TlsOptions options, const std::string& address) {
        options.enabled = true;
        auto made = models::TlsContext::Make(options, address);
        if (!made.ok()) throw std::runtime_error(made.error().text);
        return made.value();
    }
    static models::TlsOptions trusting() { return {.enabled = true, .ca_file = files().ca_cert.string()}; }

    static inline testsupport::TempDir* dir_ = nullptr;
    static inline testsupport::TlsFiles* files_ = nullptr;
};

class TlsStoreTest : public TlsTest {
protected:
    base::Result<std::int64_t> run(Counter& counter, std::string_view command) {
        return RunAwaitable(ctx_, counter.Run(command, "counter"));
    }
    std::unique_ptr<Counter> counterOn(const RedisServer& redis, models::TlsOptions tls,
                                       models_testing::CounterOptions options = {}, std::string password = "") {
        options.tls = context(std::move(tls), redis.address());
        return std::make_unique<Counter>(GetParam(), redis.address(), std::move(password), "0", options);
    }
    net::io_context ctx_;
};

// One handshake per connection; later calls reuse it, and what the server
// sends after the handshake (session tickets) is no reason for the idle
// check to drop the connection.
TEST_P(TlsStoreTest, CountsOverTlsWithTheCaThatSignedTheServer) {
    RedisServer redis(signedServer(), {"--requirepass", "s3cret"});
    for (const bool idle_check : {false, true}) {
        SCOPED_TRACE(idle_check ? "idle check" : "no idle check");
        auto counter = counterOn(redis, trusting(), {.idle_check = idle_check}, "s3cret");
        const int before = idle_check ? 3 : 0;
        EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value " + std::to_string(before + 1));
        std::this_thread::sleep_for(50ms);  // the server's post-handshake records have arrived
        EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value " + std::to_string(before + 2));
        EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value " + std::to_string(before + 3));
        EXPECT_EQ(OutcomeText(run(*counter, "GET")), "value " + std::to_string(before + 3));
        EXPECT_EQ(counter->figures().dials, 1u);
        EXPECT_EQ(counter->figures().broken, 0u);
    }
    EXPECT_EQ(redis.Command({"AUTH", "s3cret"}), "+OK\r\n");
}

// The certificate check refuses the server, so nothing is written to it.
TEST_P(TlsStoreTest, AServerTheCaDoesNotVouchForUnderTheNameDialledIsRefused) {
    struct Case {
        const char* name;
        bool other_server;         // the server shows the other CA's certificate
        models::TlsOptions tls;
        std::string cause;         // after "dial tcp 127.0.0.1:*->127.0.0.1:<port>: "
    };
    const std::vector<Case> cases = {
        {"a certificate another CA signed", true, trusting(),
         "tls handshake: certificate verify failed: unable to get local issuer certificate"},
        {"another name than the certificate's", false,
         {.enabled = true, .ca_file = files().ca_cert.string(), .server_name = "redis.example"},
         "tls handshake: certificate verify failed: hostname mismatch"},
        {"the system's trust store, which does not hold the test CA", false, {.enabled = true},
         "tls handshake: certificate verify failed: unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer redis(c.other_server ? RedisServer::Tls{files().other_server_cert, files().other_server_key}
                                         : signedServer(),
                          {});
        auto counter = counterOn(redis, c.tls);
        const std::string expected = "dial tcp 127.0.0.1:*->" + redis.address() + ": " + c.cause;
        EXPECT_EQ(maskLocalPort(OutcomeText(run(*counter, "INCR"))), expected);
        EXPECT_EQ(counter->open(), 0);
        EXPECT_EQ(redis.Command({"GET", "counter"}), "$-1\r\n");  // nothing counted
    }
}

// Checking switched off explicitly takes any certificate.
TEST_P(TlsStoreTest, WithoutVerificationAnyCertificateIsTaken) {
    RedisServer redis(RedisServer::Tls{files().other_server_cert, files().other_server_key}, {});
    auto counter = counterOn(redis, {.enabled = true, .ca_file = files().ca_cert.string(), .insecure_skip_verify = true});
    EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value 1");
}

// A server that asks for a client certificate ends the session of a client
// without one; with the certificate its CA signed, the client counts.
TEST_P(TlsStoreTest, MutualTlsCountsOnlyWithTheClientCertificate) {
    RedisServer redis(signedServer(true), {});
    auto anonymous = counterOn(redis, trusting());
    // The server checks the client's certificate after our side of the
    // handshake is done: its alert, or its reset when that comes first,
    // ends the first command of the dial.
    const std::string peer = "127.0.0.1:*->" + redis.address();
    const std::vector<std::string> refusals = {"read tcp " + peer + ": tls: tlsv13 alert certificate required",
                                               "write tcp " + peer + ": write: connection reset by peer",
                                               "read tcp " + peer + ": read: connection reset by peer", "EOF"};
    const std::string refused = maskLocalPort(OutcomeText(run(*anonymous, "INCR")));
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), refused), refusals.end()) << refused;
    EXPECT_EQ(anonymous->open(), 0);
    EXPECT_EQ(redis.Command({"GET", "counter"}), "$-1\r\n");

    models::TlsOptions with_certificate = trusting();
    with_certificate.cert_file = files().client_cert.string();
    with_certificate.key_file = files().client_key.string();
    auto known = counterOn(redis, with_certificate);
    EXPECT_EQ(OutcomeText(run(*known, "INCR")), "value 1");
    EXPECT_EQ(OutcomeText(run(*known, "INCR")), "value 2");
}

// Over TLS as over TCP: a paused server fails the call at the reply deadline,
// and a connection left idle across a restart is found dead before use.
TEST_P(TlsStoreTest, DeadlinesAndTheIdleCheckHoldOverTls) {
    RedisServer redis(signedServer(), {});
    ASSERT_EQ(redis.Command({"SET", "counter", "5"}), "+OK\r\n");
    auto counter = counterOn(redis, trusting(), {.dial = models_testing::kShortDeadlines, .idle_check = true});
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "value 5");

    ASSERT_EQ(redis.Command({"CLIENT", "PAUSE", "1500", "ALL"}), "+OK\r\n");
    EXPECT_EQ(maskLocalPort(OutcomeText(run(*counter, "GET"))),
              "read tcp 127.0.0.1:*->" + redis.address() + ": i/o timeout");
    EXPECT_EQ(counter->open(), 0);
    ASSERT_EQ(redis.Command({"PING"}), "+PONG\r\n");  // answered once the pause is over
    EXPECT_EQ(OutcomeText(run(*counter, "GET")), "value 5");
    ASSERT_EQ(counter->open(), 1);

    redis.Stop();
    redis.Start();  // empty again
    EXPECT_EQ(OutcomeText(run(*counter, "INCR")), "value 1");
    EXPECT_EQ(counter->figures().broken, 2u);  // the paused one and the one found dead
}

// The settings' mistakes, each named with its setting, before anything is
// dialled.
TEST_F(TlsTest, SettingsThatCannotBeUsedAreNamed) {
    const std::string bad_pem = (dir_->path() / "not-a-certificate.pem").string();
    testsupport::WriteFile(bad_pem, "hello\n");
    struct Case {
        models::TlsOptions options;
        std::string address;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{.ca_file = "/nonexistent/ca.pem"}, "127.0.0.1:6380",
         R"(redisTLSCAFile "/nonexistent/ca.pem": open: no such file or directory)"},
        {{.ca_file = bad_pem}, "127.0.0.1:6380", "redisTLSCAFile \"" + bad_pem + "\": no certificate or crl found"},
        {{.ca_file = files().ca_cert.string(), .cert_file = files().client_cert.string()}, "127.0.0.1:6380",
         "redisTLSCertFile and redisTLSKeyFile go together: one of them is empty"},
        {{.ca_file = files().ca_cert.string(), .cert_file = files().client_cert.string(),
          .key_file = files().server_key.string()},
         "127.0.0.1:6380",
         "redisTLSKeyFile \"" + files().server_key.string() +
             "\": is not the key of the certificate in redisTLSCertFile"},
        {{.ca_file = files().ca_cert.string()}, "/run/redis/redis.sock",
         "redisTLSServerName is empty and redisAddress names no host: there is no name to verify the server's "
         "certificate against"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto made = models::TlsContext::Make(c.options, c.address);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().text, c.error);
    }
}

// The configuration check sets TLS up as the service would and reports
// what would make every request fail, and the switched-off verification.
TEST_F(TlsTest, TheConfigurationCheckReportsTlsSettingsTheServiceCouldNotUse) {
    const std::string check = (std::filesystem::path(QUORVANE_BINARY).parent_path() / "quorvane-check").string();
    const std::filesystem::path conf = dir_->path() / "check.conf";
    const std::string base = "appname = q\nrunmode = prod\nredisAddress = 127.0.0.1:6380\nredisDb = 0\nredisTLS = true\n";
    struct Case {
        std::string lines;
        int status;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"redisTLSCAFile = " + files().ca_cert.string() + "\n", 0, conf.string() + ": ok\n"},
        {"redisTLSCAFile = /nonexistent/ca.pem\n", 1,
         conf.string() + ":5: error: redisTLS: redisTLSCAFile \"/nonexistent/ca.pem\": open: no such file or "
                         "directory: every request would fail\n" +
             conf.string() + ": 1 error, 0 warnings\n"},
        {"redisTLSInsecureSkipVerify = true\n", 0,
         conf.string() + ":6: warning: redisTLSInsecureSkipVerify is on: the Redis server's certificate is not "
                         "verified\n" +
             conf.string() + ": 0 errors, 1 warning\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        testsupport::WriteFile(conf, base + c.lines);
        const testsupport::CommandResult result = testsupport::RunCommand({check, conf.string()});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.report);
    }
}

// The service binary with redisTLS on.
class TlsServiceTest : public TlsTest {
protected:
    std::string conf(const RedisServer& redis, std::string_view extra, const char* runmode = "prod") const {
        std::string lines = GetParam() == Mode::kPipelined ? "redisPipelining = true\n" : "";
        lines += "redisTLS = true\n";
        lines += extra;
        return testsupport::CounterConf(redis.address(), runmode, "0", lines);
    }
};

TEST_P(TlsServiceTest, ContributionsCountOnceEachAndReadinessNeedsTheHandshake) {
    RedisServer redis(signedServer(), {});
    const testsupport::HeldPort held;
    const int admin_port = held.port();
    const std::string admin = "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " + std::to_string(admin_port) +
                              "\n";
    {
        Service service(conf(redis, "redisTLSCAFile = " + files().ca_cert.string() + "\n" + admin));
        const int port = service.port();
        EXPECT_EQ(testsupport::ContributeConcurrently({port, port, port, port}, 20), testsupport::OneTo(80));
        EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$2\r\n80\r\n");
        const auto ready = HttpGet(admin_port, "/readyz");
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->status, 200);
        EXPECT_EQ(ready->body, "ok");
    }
    // A CA that did not sign the server: clients and the probe get the
    // handshake's text, and nothing is counted.
    Service service(conf(redis, "redisTLSCAFile = " + files().other_ca_cert.string() + "\n" + admin));
    const std::string cause = ": tls handshake: certificate verify failed: unable to get local issuer certificate";
    const auto post = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 500);
    EXPECT_EQ(maskLocalPort(post->body),
              R"({"s":5,"m":"dial tcp 127.0.0.1:*-\u003e)" + redis.address() + cause + R"(","d":[]})");
    const auto ready = HttpGet(admin_port, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(maskLocalPort(ready->body), "dial tcp 127.0.0.1:*->" + redis.address() + cause);
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$2\r\n80\r\n");
}

// Switching the check off is said in the log at start (on the console in
// run mode dev), and still counts.
TEST_P(TlsServiceTest, SkippingVerificationIsWarnedOfAtStart) {
    RedisServer redis(RedisServer::Tls{files().other_server_cert, files().other_server_key}, {});
    Service service(conf(redis, "redisTLSInsecureSkipVerify = true\n", "dev"));
    const auto post = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 200);
    EXPECT_NE(post->body.find(R"("d": 1)"), std::string::npos) << post->body;  // indented in run mode dev
    const std::string warning =
        "redisTLSInsecureSkipVerify is on: the Redis server's certificate is not verified, so anyone between this "
        "service and Redis can read and change what they exchange";
    EXPECT_TRUE(testsupport::WaitFor([&] { return service.Stdout().find(warning) != std::string::npos; }, 5s))
        << service.Stdout();
}

// TLS settings the service cannot use fail every request with their reason,
// which the log gives at start too; nothing reaches Redis in the clear.
TEST_P(TlsServiceTest, SettingsThatCannotBeUsedFailEveryRequestWithTheirReason) {
    RedisServer redis(signedServer(), {});
    Service service(conf(redis, "redisTLSCAFile = /nonexistent/ca.pem\n", "dev"));
    const std::string reason = R"(redisTLSCAFile "/nonexistent/ca.pem": open: no such file or directory)";
    const auto post = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 500);
    // Indented in run mode dev.
    EXPECT_NE(post->body.find(R"("m": "dial tcp: tls: redisTLSCAFile \"/nonexistent/ca.pem\": open: no such file or )"
                              R"(directory")"),
              std::string::npos)
        << post->body;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return service.Stdout().find("redisTLS: " + reason + ": every request to Redis will fail") != std::string::npos; },
        5s))
        << service.Stdout();
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$-1\r\n");
}

INSTANTIATE_TEST_SUITE_P(BothModes, TlsStoreTest, ::testing::Values(Mode::kPool, Mode::kPipelined),
                         models_testing::ModeName);
INSTANTIATE_TEST_SUITE_P(BothModes, TlsServiceTest, ::testing::Values(Mode::kPool, Mode::kPipelined),
                         models_testing::ModeName);

}  // namespace
