// What only TLS has, against real redis-servers that speak TLS on their port
// (with a plain port beside it for the test's own commands) and certificates
// made for the run: a server the CA does not vouch for, or under another
// name, gets a clear error and nothing is written; checking switched off
// takes any certificate and is warned of; a server that asks for a client
// certificate counts only when one is shown; settings that cannot be used
// are named, by the service and by the configuration check. What holds over
// every transport is in redis_test.cpp.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/tls.hpp"
#include "tests/integration/redis_transport.hpp"
#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

using models_testing::Counter;
using redis_transport::MaskLocalPort;
using redis_transport::SignedServer;
using redis_transport::TlsFiles;
using redis_transport::Transport;
using redis_transport::TransportTest;
using redis_transport::Trusting;
using testsupport::HttpGet;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;
using namespace std::chrono_literals;

class TlsTest : public TransportTest {
protected:
    std::unique_ptr<Counter> counterOn(const RedisServer& redis, models::TlsOptions tls) {
        return TransportTest::counterOn(redis.address(), "", "0",
                                        {.tls = redis_transport::TlsContextFor(std::move(tls), redis.address())});
    }
    static RedisServer::Tls otherServer() { return {TlsFiles().other_server_cert, TlsFiles().other_server_key}; }
    // The service binary with redisTLS on and `extra` lines (no CA of its own).
    std::string conf(const RedisServer& redis, std::string_view extra, const char* runmode = "prod") const {
        std::string lines = mode() == models_testing::Mode::kPipelined ? "redisPipelining = true\n" : "";
        lines += "redisTLS = true\n";
        lines += extra;
        return testsupport::CounterConf(redis.address(), runmode, "0", lines);
    }
};

// The certificate check refuses the server, so nothing is written to it.
TEST_P(TlsTest, AServerTheCaDoesNotVouchForUnderTheNameDialledIsRefused) {
    struct Case {
        const char* name;
        bool other_server;  // the server shows the other CA's certificate
        models::TlsOptions tls;
        std::string cause;  // after "dial tcp 127.0.0.1:*->127.0.0.1:<port>: "
    };
    const std::vector<Case> cases = {
        {"a certificate another CA signed", true, Trusting(),
         "tls handshake: certificate verify failed: unable to get local issuer certificate"},
        {"another name than the certificate's", false,
         {.enabled = true, .ca_file = TlsFiles().ca_cert.string(), .server_name = "redis.example"},
         "tls handshake: certificate verify failed: hostname mismatch"},
        {"the system's trust store, which does not hold the test CA", false, {.enabled = true},
         "tls handshake: certificate verify failed: unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer redis(c.other_server ? otherServer() : SignedServer(), {});
        auto counter = counterOn(redis, c.tls);
        EXPECT_EQ(run(*counter, "INCR"), "dial tcp 127.0.0.1:*->" + redis.address() + ": " + c.cause);
        EXPECT_EQ(counter->open(), 0);
        EXPECT_EQ(redis.Command({"GET", "counter"}), "$-1\r\n");  // nothing counted
    }
}

// Checking switched off explicitly takes any certificate.
TEST_P(TlsTest, WithoutVerificationAnyCertificateIsTaken) {
    RedisServer redis(otherServer(), {});
    auto counter = counterOn(redis, {.enabled = true, .ca_file = TlsFiles().ca_cert.string(), .insecure_skip_verify = true});
    EXPECT_EQ(run(*counter, "INCR"), "value 1");
}

// A server that asks for a client certificate ends the session of a client
// without one; with the certificate its CA signed, the client counts.
TEST_P(TlsTest, MutualTlsCountsOnlyWithTheClientCertificate) {
    RedisServer redis(SignedServer(true), {});
    auto anonymous = counterOn(redis, Trusting());
    // The server checks the client's certificate after our side of the
    // handshake is done: its alert, or its reset when that comes first,
    // ends the first command of the dial.
    const std::string peer = "127.0.0.1:*->" + redis.address();
    const std::vector<std::string> refusals = {"read tcp " + peer + ": tls: tlsv13 alert certificate required",
                                               "write tcp " + peer + ": write: connection reset by peer",
                                               "read tcp " + peer + ": read: connection reset by peer", "EOF"};
    const std::string refused = run(*anonymous, "INCR");
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), refused), refusals.end()) << refused;
    EXPECT_EQ(anonymous->open(), 0);
    EXPECT_EQ(redis.Command({"GET", "counter"}), "$-1\r\n");

    models::TlsOptions with_certificate = Trusting();
    with_certificate.cert_file = TlsFiles().client_cert.string();
    with_certificate.key_file = TlsFiles().client_key.string();
    auto known = counterOn(redis, with_certificate);
    EXPECT_EQ(run(*known, "INCR"), "value 1");
    EXPECT_EQ(run(*known, "INCR"), "value 2");
}

// A CA that did not sign the server: clients and the readiness probe of the
// service get the handshake's text, and nothing is counted.
TEST_P(TlsTest, ServiceClientsAndReadinessGetTheHandshakeTextOfAServerTheCaDoesNotVouchFor) {
    RedisServer redis(SignedServer(), {});
    const testsupport::HeldPort held;
    const int admin_port = held.port();
    Service service(conf(redis, "redisTLSCAFile = " + TlsFiles().other_ca_cert.string() +
                                    "\nEnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
                                    std::to_string(admin_port) + "\n"));
    const std::string cause = ": tls handshake: certificate verify failed: unable to get local issuer certificate";
    const auto post = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 500);
    EXPECT_EQ(MaskLocalPort(post->body),
              R"({"s":5,"m":"dial tcp 127.0.0.1:*-\u003e)" + redis.address() + cause + R"(","d":[]})");
    const auto ready = HttpGet(admin_port, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(MaskLocalPort(ready->body), "dial tcp 127.0.0.1:*->" + redis.address() + cause);
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$-1\r\n");
}

// Switching the check off is said in the log at start (on the console in
// run mode dev), and still counts.
TEST_P(TlsTest, SkippingVerificationIsWarnedOfAtStart) {
    RedisServer redis(otherServer(), {});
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
TEST_P(TlsTest, SettingsThatCannotBeUsedFailEveryRequestWithTheirReason) {
    RedisServer redis(SignedServer(), {});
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

// The settings' mistakes, each named with its setting, before anything is
// dialled: no server, no client mode.
TEST(TlsSettingsTest, SettingsThatCannotBeUsedAreNamed) {
    const testsupport::TempDir dir("quorvane-tls-settings");
    const std::string bad_pem = (dir.path() / "not-a-certificate.pem").string();
    testsupport::WriteFile(bad_pem, "hello\n");
    const testsupport::TlsFiles& files = TlsFiles();
    struct Case {
        models::TlsOptions options;
        std::string address;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{.ca_file = "/nonexistent/ca.pem"}, "127.0.0.1:6380",
         R"(redisTLSCAFile "/nonexistent/ca.pem": open: no such file or directory)"},
        {{.ca_file = bad_pem}, "127.0.0.1:6380", "redisTLSCAFile \"" + bad_pem + "\": no certificate or crl found"},
        {{.ca_file = files.ca_cert.string(), .cert_file = files.client_cert.string()}, "127.0.0.1:6380",
         "redisTLSCertFile and redisTLSKeyFile go together: one of them is empty"},
        {{.ca_file = files.ca_cert.string(), .cert_file = files.client_cert.string(),
          .key_file = files.server_key.string()},
         "127.0.0.1:6380",
         "redisTLSKeyFile \"" + files.server_key.string() + "\": is not the key of the certificate in redisTLSCertFile"},
        {{.ca_file = files.ca_cert.string()}, "/run/redis/redis.sock",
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
TEST(TlsSettingsTest, TheConfigurationCheckReportsTlsSettingsTheServiceCouldNotUse) {
    const std::string check = (std::filesystem::path(QUORVANE_BINARY).parent_path() / "quorvane-check").string();
    const testsupport::TempDir dir("quorvane-tls-check");
    const std::filesystem::path conf = dir.path() / "check.conf";
    const std::string base = "appname = q\nrunmode = prod\nredisAddress = 127.0.0.1:6380\nredisDb = 0\nredisTLS = true\n";
    struct Case {
        std::string lines;
        int status;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"redisTLSCAFile = " + TlsFiles().ca_cert.string() + "\n", 0, conf.string() + ": ok\n"},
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

INSTANTIATE_TEST_SUITE_P(Transports, TlsTest, ::testing::ValuesIn(redis_transport::Ways({Transport::kTls})),
                         redis_transport::WayName);

}  // namespace
