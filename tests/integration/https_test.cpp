// HTTPS on the service binary: the same answers as over plain HTTP, TLS 1.2
// and 1.3 only, client certificates with EnableMutualHTTPS, HTTPS alone,
// the live count, the handshake deadline, files that stop the start and what
// the configuration check says of them, and the certificate renewed on
// SIGHUP for new connections while open ones keep theirs.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/support/tls_client.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HeldPort;
using testsupport::RedisServer;
using testsupport::Service;
using testsupport::TlsClient;
using testsupport::TlsClientOptions;

// HTTP/1.1 keeps a connection open unless told otherwise, so this request and the next can follow
// each other on one client.
constexpr std::string_view kPost =
    "POST /v1/contribution HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kSecond = "GET /v1/second HTTP/1.1\r\nHost: localhost\r\n\r\n";
// The close header ends the connection after the answer. The path has no route, so the answer is a
// 404.
constexpr std::string_view kMissing = "GET /nothing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// What a socket unit holds: a socket bound to loopback and listening.
struct HeldListener {
    // The port in the zeroed address is 0, which lets the kernel pick a free one. The socket is
    // bound and listening before any service exists, so connections made early wait in its queue
    // of 64.
    HeldListener() {
        // Close-on-exec keeps the descriptor out of a started process unless it is passed on
        // deliberately.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        (void)::listen(fd, 64);
        // getsockname reads the size of the buffer from length and writes the used size back. It
        // is the only way to learn which port the kernel chose.
        socklen_t length = sizeof address;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldListener() { ::close(fd); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    HeldListener(const HeldListener&) = delete;
    HeldListener& operator=(const HeldListener&) = delete;
    int fd = -1;
    int port = 0;
};

// Whatever still runs in `dir` when the test ends (a successor the service
// started, no child of this test) is killed.
struct KillLeftOvers {
    ~KillLeftOvers() {
        std::error_code ec;
        // With an error code, a /proc that cannot be opened gives an empty loop instead of an
        // exception leaving the destructor.
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            // Only all-digit names are processes, which also keeps names such as "self" away from
            // std::stoi below.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code link_error;
            // A process is recognised by its working directory. When the link cannot be read,
            // because the process is gone or belongs to another user, the result is an empty path,
            // which does not match a non-empty dir. The comparison is of path text, so dir has to
            // be spelled as the kernel shows it.
            if (std::filesystem::read_symlink(entry.path() / "cwd", link_error) == dir) {
                ::kill(std::stoi(name), SIGKILL);
            }
        }
    }
    std::filesystem::path dir;
};

// The directory and the certificate files are made once and shared by the tests of the suite, so a
// test that changes a certificate works on its own copies. Each test that needs a counter starts
// its own Redis, which is why the expected counts begin at 1 unless the key is set first.
class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir("quorvane-https");
        // The files are made from the directory's path, so the directory has to come first.
        // Teardown goes the other way round.
        files_ = new testsupport::TlsFiles(testsupport::MakeTlsFiles(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete files_;
        delete dir_;
    }

    // The HTTPS lines for `port`, with the pair the test suite made.
    static std::string httpsConf(int port, const std::string& more = "") {
        // Each line ends in a newline and `more` goes last, so extra lines can be appended
        // directly but must bring their own final newline.
        return "EnableHTTPS = true\nHTTPSAddr = 127.0.0.1\nHTTPSPort = " + std::to_string(port) +
               "\nHTTPSCertFile = " + files_->server_cert.string() + "\nHTTPSKeyFile = " +
               files_->server_key.string() + "\n" + more;
    }
    // Trusts the CA of the suite's server certificate and presents no client certificate. The
    // options are returned by value, so a test can set versions, a certificate or a session on its
    // copy without touching the others.
    static TlsClientOptions verified() { return TlsClientOptions{files_->ca_cert, {}, {}, 0, 0, nullptr}; }

    // The wait also ends when the process dies, so a failed start is reported at once and not
    // after 15 seconds. The second Running() then turns that early end into false.
    static bool listensOn(Service& service, int port) {
        return testsupport::WaitFor([&] {
            const std::vector<int> ports = testsupport::ListeningPorts(service.process().pid());
            return std::find(ports.begin(), ports.end(), port) != ports.end() || !service.process().Running();
        }, 15s) && service.process().Running();
    }

    // The answer without its Date header, which differs from one second to the next.
    static std::string withoutDate(const std::string& raw) {
        // The cut runs from the header's name to the end of its line, and the 2 skips the CRLF:
        // "A\r\nDate: x\r\nB" becomes "A\r\nB". A Date header must therefore end in CRLF. Text
        // without one comes back unchanged.
        const std::size_t at = raw.find("Date: ");
        if (at == std::string::npos) return raw;
        return raw.substr(0, at) + raw.substr(raw.find("\r\n", at) + 2);
    }

    static testsupport::TempDir* dir_;
    static testsupport::TlsFiles* files_;
};

// Null until SetUpTestSuite runs, so httpsConf and verified can be called only from within the
// suite.
testsupport::TempDir* HttpsTest::dir_ = nullptr;
testsupport::TlsFiles* HttpsTest::files_ = nullptr;

TEST_F(HttpsTest, ThePostAndTheGetAnswerOverHttpsAsOverPlainHttp) {
    RedisServer redis;
    HeldPort https;
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", httpsConf(https.port())));
    ASSERT_TRUE(listensOn(service, https.port())) << service.Stderr();

    TlsClient client(https.port(), verified());
    ASSERT_TRUE(client.connected()) << client.error();
    // The client sets no version limit, so this is the highest version both sides support.
    EXPECT_EQ(client.version(), "TLSv1.3");
    ASSERT_TRUE(client.Send(kPost));
    const auto posted = client.Read();
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, testsupport::SuccessBody(1));
    // The same connection, kept alive.
    ASSERT_TRUE(client.Send(kSecond));
    const auto second = client.Read();
    ASSERT_TRUE(second.has_value());
    // Still 1, because the GET reads the count without raising it. The plain POST below then gives
    // 2, which shows that both listeners work on one counter.
    EXPECT_EQ(second->body, testsupport::SuccessBody(1));

    const auto plain = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->body, testsupport::SuccessBody(2));
    const auto https_missing = testsupport::HttpsExchange(https.port(), kMissing, verified());
    const auto plain_missing = testsupport::HttpExchange(service.port(), kMissing);
    ASSERT_TRUE(https_missing.has_value());
    ASSERT_TRUE(plain_missing.has_value());
    EXPECT_EQ(https_missing->status, 404);
    // The whole raw answers are compared, status line, headers and body, so a header sent on only
    // one of the listeners would fail here.
    EXPECT_EQ(withoutDate(https_missing->raw), withoutDate(plain_missing->raw));
}

TEST_F(HttpsTest, OnlyTls12And13AreSpoken) {
    RedisServer redis;
    HeldPort https;
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", httpsConf(https.port())));
    ASSERT_TRUE(listensOn(service, https.port())) << service.Stderr();
    struct Case {
        int version;
        std::string spoken;  // "" when refused
    };
    const std::vector<Case> cases = {
        {TLS1_VERSION, ""}, {TLS1_1_VERSION, ""}, {TLS1_2_VERSION, "TLSv1.2"}, {TLS1_3_VERSION, "TLSv1.3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        TlsClientOptions options = verified();
        // With the lowest and highest version equal, the handshake cannot fall back to another: it
        // succeeds with exactly this version or not at all.
        options.min_version = c.version;
        options.max_version = c.version;
        TlsClient client(https.port(), options);
        EXPECT_EQ(client.connected(), !c.spoken.empty()) << client.error();
        if (!c.spoken.empty()) {
            EXPECT_EQ(client.version(), c.spoken);
        }
    }
}

TEST_F(HttpsTest, MutualTlsServesOnlyClientsWithACertificateFromTheTrustedCa) {
    RedisServer redis;
    HeldPort https;
    Service service(testsupport::CounterConf(
        redis.address(), "prod", "0",
        httpsConf(https.port(), "EnableMutualHTTPS = true\nTrustCaFile = " + files_->ca_cert.string() + "\n")));
    ASSERT_TRUE(listensOn(service, https.port())) << service.Stderr();
    struct Case {
        std::string name;
        std::filesystem::path cert;
        std::filesystem::path key;
        bool served;
    };
    const std::vector<Case> cases = {
        {"trusted", files_->client_cert, files_->client_key, true},
        {"none", {}, {}, false},
        {"another CA's", files_->other_server_cert, files_->other_server_key, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client trusts the server's CA in each case, so only the certificate it presents
        // decides whether it is served.
        TlsClientOptions options = verified();
        options.cert_file = c.cert;
        options.key_file = c.key;
        // A whole exchange is needed here. In TLS 1.3 the client finishes its side of the
        // handshake before the server has judged the client certificate, so a successful connect
        // alone would not prove that the client was accepted.
        const auto answer = testsupport::HttpsExchange(https.port(), kMissing, options);
        EXPECT_EQ(answer.has_value(), c.served);
        if (answer) {
            EXPECT_EQ(answer->status, 404);
        }
    }
}

TEST_F(HttpsTest, HttpsServesAloneWithPlainHttpSwitchedOff) {
    RedisServer redis;
    HeldPort https;
    Service::Options options;
    options.conf = testsupport::CounterConf(redis.address(), "prod", "0", "EnableHTTP = false\n" + httpsConf(https.port()));
    // Plain HTTP is off, so the wait for the start is left to listensOn, which looks for the HTTPS
    // port.
    options.wait_listening = false;
    Service service(options);
    ASSERT_TRUE(listensOn(service, https.port())) << service.Stderr();
    // Equality with a one-element list also fails on a surplus listener, which a search for the
    // HTTPS port would miss.
    EXPECT_EQ(testsupport::ListeningPorts(service.process().pid()), std::vector<int>{https.port()});
    const auto posted = testsupport::HttpsExchange(https.port(), kPost, verified());
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->body, testsupport::SuccessBody(1));
}

TEST_F(HttpsTest, TheLiveCountStreamsOverHttps) {
    RedisServer redis;
    // The key is set before the service starts, so the first event must carry 5, a value that a
    // counter starting from nothing would not show. The reply is compared in Redis's wire format.
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "5"}), "+OK\r\n");
    HeldPort https;
    Service service(
        testsupport::CounterConf(redis.address(), "prod", "0", "EnableStream = true\n" + httpsConf(https.port())));
    ASSERT_TRUE(listensOn(service, https.port())) << service.Stderr();
    TlsClient watcher(https.port(), verified());
    ASSERT_TRUE(watcher.connected()) << watcher.error();
    ASSERT_TRUE(watcher.Send("GET /v1/stream HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n"));
    // Reading up to the complete first event returns the response headers along with it, so the
    // checks below can look at both.
    const std::string first = watcher.ReadUntil("id: 5\ndata: " + testsupport::SuccessBody(5) + "\n\n");
    EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Content-Type: text/event-stream\r\n"), std::string::npos) << first;
    // The event has to follow the blank line after the headers directly, so there is no chunk size
    // or other text between them.
    EXPECT_TRUE(first.ends_with("\r\n\r\nid: 5\ndata: " + testsupport::SuccessBody(5) + "\n\n")) << first;

    // The POST uses a second connection while the watcher stays open. It raises the count from 5
    // to 6, and the watcher must receive that as its next event with nothing in front of it.
    const auto posted = testsupport::HttpsExchange(https.port(), kPost, verified());
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->body, testsupport::SuccessBody(6));
    EXPECT_EQ(watcher.ReadUntil("\n\n"), "id: 6\ndata: " + testsupport::SuccessBody(6) + "\n\n");
}

// A client that connects and says nothing is let go after the read time-out.
TEST_F(HttpsTest, AClientThatNeverStartsItsHandshakeIsClosed) {
    RedisServer redis;
    HeldPort https;
    Service service(testsupport::CounterConf(redis.address(), "prod", "0",
                                             "ServerTimeOut = 1\n" + httpsConf(https.port())));
    ASSERT_TRUE(listensOn(service, https.port())) << service.Stderr();
    // A bare TCP socket: connect succeeds in the kernel, but no TLS hello is ever sent, so the
    // server is left waiting for the handshake.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(https.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Without a limit, a server that never closes would hang the test. After 20 seconds recv
    // returns -1, which fails the check for 0, the value for an orderly end of the stream.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // the server's end of the stream, not the guard's time-out
    ::close(fd);
}

TEST_F(HttpsTest, FilesThatCannotBeUsedStopTheStartAndTheCheckReportsThem) {
    // The checker is looked for in the directory of the service binary, so both have to be built
    // into the same place.
    const std::string check = (std::filesystem::path(QUORVANE_BINARY).parent_path() / "quorvane-check").string();
    const std::string missing = (dir_->path() / "missing.pem").string();
    // A key from a matching pair of its own, so it can be loaded and fails only because it does
    // not belong to the certificate.
    const std::string other_key = files_->other_server_key.string();
    struct Case {
        // The lines must begin with EnableHTTPS, since the checker's message is expected to name
        // that setting and its line number.
        std::string lines;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"EnableHTTPS = true\nHTTPSCertFile = " + missing + "\nHTTPSKeyFile = " + files_->server_key.string() + "\n",
         "HTTPSCertFile \"" + missing + "\": open: no such file or directory"},
        {"EnableHTTPS = true\nHTTPSCertFile = " + files_->server_cert.string() + "\nHTTPSKeyFile = " + other_key + "\n",
         "HTTPSKeyFile \"" + other_key + "\": is not the key of the certificate in HTTPSCertFile"},
        {"EnableHTTPS = true\nEnableMutualHTTPS = true\nHTTPSCertFile = " + files_->server_cert.string() +
             "\nHTTPSKeyFile = " + files_->server_key.string() + "\n",
         "EnableMutualHTTPS is true and TrustCaFile is empty"},
    };
    HeldPort https;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Service::Options options;
        // Run mode dev: the console has the critical line.
        options.conf = testsupport::CounterConf("127.0.0.1:6379", "dev", "0",
                                                c.lines + "HTTPSPort = " + std::to_string(https.port()) + "\n");
        options.wait_listening = false;
        Service failed(options);
        // The service has to end by itself with status 1. A process still running after the wait
        // fails here too.
        EXPECT_EQ(failed.process().WaitExit(10s), 1);
        // The two spaces after "listen:" and the colour reset before the newline are part of the
        // match, so a change to the console format shows up here.
        EXPECT_NE(failed.Stdout().find("] listen:  " + c.text + "\x1b[0m\n"), std::string::npos)
            << failed.Stdout();

        const std::filesystem::path conf = dir_->path() / "check.conf";
        testsupport::WriteFile(conf, "appname = q\nrunmode = prod\nredisAddress = 127.0.0.1:6379\nredisDb = 0\n" + c.lines);
        const testsupport::CommandResult result = testsupport::RunCommand({check, conf.string()});
        EXPECT_EQ(result.status, 1);
        // The complete output is compared, so a second error or a warning about one of the other
        // lines would fail the case.
        EXPECT_EQ(result.output, conf.string() + ":5: error: EnableHTTPS: " + c.text +
                                     ": the service would not start\n" + conf.string() + ": 1 error, 0 warnings\n");
    }
}

// Renewal: the files replaced and SIGHUP sent, a new connection gets the new
// certificate while one opened before keeps serving with the old; a pair that
// cannot be used leaves the one in use and says why.
TEST_F(HttpsTest, SighupRenewsTheCertificateForNewConnectionsAndOpenOnesKeepTheirs) {
    RedisServer redis;
    HeldPort https;
    // The test overwrites these two files, so it works on copies and leaves the suite's shared
    // pair intact.
    const std::filesystem::path cert = dir_->path() / "renewed.crt";
    const std::filesystem::path key = dir_->path() / "renewed.key";
    testsupport::WriteFile(cert, testsupport::ReadFile(files_->server_cert));
    testsupport::WriteFile(key, testsupport::ReadFile(files_->server_key));
    Service service(testsupport::CounterConf(
        redis.address(), "prod", "0",
        "EnableHTTPS = true\nHTTPSAddr = 127.0.0.1\nHTTPSPort = " + std::to_string(https.port()) +
            "\nHTTPSCertFile = " + cert.string() + "\nHTTPSKeyFile = " + key.string() + "\n"));
    ASSERT_TRUE(listensOn(service, https.port())) << service.Stderr();
    const TlsClientOptions unverified;  // the test compares certificates itself
    TlsClient old(https.port(), unverified);
    ASSERT_TRUE(old.connected()) << old.error();
    // The reference for the rest of the test: new connections are compared with it to see whether
    // the certificate has changed, and the old connection to see that it has not.
    const std::string first = old.PeerFingerprint();
    ASSERT_TRUE(old.Send(kSecond));
    ASSERT_TRUE(old.Read().has_value());

    // A key that is not the certificate's: refused, the pair in use stays.
    testsupport::WriteFile(key, testsupport::ReadFile(files_->other_server_key));
    service.process().Signal(SIGHUP);
    const std::string refused = "https certificate not reloaded, the one in use stays: HTTPSKeyFile \"" +
                                key.string() + "\": is not the key of the certificate in HTTPSCertFile\n";
    // The signal is handled at some later moment, so the message is awaited. Once it is there, the
    // reload has been refused and the fingerprint check below cannot run too early.
    EXPECT_TRUE(testsupport::WaitFor([&] { return service.Stderr().find(refused) != std::string::npos; }))
        << service.Stderr();
    ASSERT_TRUE(service.process().Running());
    EXPECT_EQ(TlsClient(https.port(), unverified).PeerFingerprint(), first);

    // The matching key was already written for the refused attempt, so this certificate completes
    // the second pair. The signal follows only when both files belong together.
    testsupport::WriteFile(cert, testsupport::ReadFile(files_->other_server_cert));
    service.process().Signal(SIGHUP);
    std::string renewed;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        // Each round opens a new connection, because one that is already open would go on showing
        // the old certificate.
        renewed = TlsClient(https.port(), unverified).PeerFingerprint();
        return renewed != first;
    }));
    TlsClientOptions other_ca;
    // This client trusts only the other CA, so connecting proves that the new certificate is
    // really served. Comparing its fingerprint with `renewed` also catches a value that came from
    // a failed connection in the loop above.
    other_ca.ca_file = files_->other_ca_cert;
    TlsClient fresh(https.port(), other_ca);
    ASSERT_TRUE(fresh.connected()) << fresh.error();
    EXPECT_EQ(fresh.PeerFingerprint(), renewed);
    ASSERT_TRUE(fresh.Send(kPost));
    const auto posted = fresh.Read();
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->body, testsupport::SuccessBody(1));

    // The connection from before still works, with the certificate it began with.
    ASSERT_TRUE(old.Send(kSecond));
    const auto again = old.Read();
    ASSERT_TRUE(again.has_value());
    // The GET sees the 1 that the new connection's POST produced, so connections with the old and
    // the new certificate share the same counter.
    EXPECT_EQ(again->body, testsupport::SuccessBody(1));
    EXPECT_EQ(old.PeerFingerprint(), first);
    EXPECT_TRUE(service.process().Running());
}

// Sessions resume, so a returning client skips the full handshake.
TEST_F(HttpsTest, ASessionResumes) {
    RedisServer redis;
    HeldPort https;
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", httpsConf(https.port())));
    ASSERT_TRUE(listensOn(service, https.port())) << service.Stderr();
    TlsClientOptions options = verified();
    // In TLS 1.3 the session ticket arrives only after the handshake, so a session taken right
    // after connecting might not be resumable. With TLS 1.2 it is complete once the handshake is.
    options.max_version = TLS1_2_VERSION;
    TlsClient first(https.port(), options);
    ASSERT_TRUE(first.connected()) << first.error();
    options.session = first.session();
    TlsClient second(https.port(), options);
    ASSERT_TRUE(second.connected()) << second.error();
    EXPECT_TRUE(second.Resumed());
}

// Passed sockets are matched to the HTTPS listener by address like the
// others, and a hand-over (Graceful) passes it on to the successor.
TEST_F(HttpsTest, TheHttpsListenerTakesItsPassedSocketAndIsHandedOver) {
    RedisServer redis;
    // Both listeners are declared before the service and so outlive it. The test keeps its own
    // descriptors open through the hand-over.
    const HeldListener plain;
    const HeldListener https;
    Service::Options options;
    options.conf = testsupport::CounterConf(
        redis.address(), "prod", "0",
        "httpaddr = 127.0.0.1\nhttpport = " + std::to_string(plain.port) + "\nGraceful = true\n" +
            "EnableHTTPS = true\nHTTPSAddr = 127.0.0.1\nHTTPSPort = " + std::to_string(https.port) +
            "\nHTTPSCertFile = " + files_->server_cert.string() + "\nHTTPSKeyFile = " + files_->server_key.string() +
            "\n");
    options.add_listen = false;
    options.wait_listening = false;
    // The HTTPS socket is passed first although the configuration names plain HTTP first, so
    // matching by position would put the wrong protocol on each port.
    options.passed_sockets = {https.fd, plain.fd};
    Service service(options);
    // Declared after the service, so it is destroyed first and looks for left-over processes while
    // the service object still exists.
    const KillLeftOvers left_overs{service.dir()};
    // No wait for the start is needed: the socket is already listening, so a connection made now
    // queues until the service accepts it.
    const auto posted = testsupport::HttpsExchange(https.port, kPost, verified());
    ASSERT_TRUE(posted.has_value()) << service.Stderr();
    EXPECT_EQ(posted->body, testsupport::SuccessBody(1));
    const auto plain_posted = testsupport::HttpPost(plain.port, "/v1/contribution");
    ASSERT_TRUE(plain_posted.has_value());
    EXPECT_EQ(plain_posted->body, testsupport::SuccessBody(2));

    // With Graceful on, the same signal that renews a certificate in the test above starts a
    // successor and ends this process.
    service.process().Signal(SIGHUP);
    // The first process ends once its successor serves both listeners.
    EXPECT_EQ(service.process().WaitExit(30s), 0) << service.Stderr();
    const auto after = testsupport::HttpsExchange(https.port, kPost, verified());
    ASSERT_TRUE(after.has_value()) << service.Stderr();
    // The first process has ended by now, so the successor gives this answer. The count goes on
    // from 2 to 3 because it lives in Redis and not in the process.
    EXPECT_EQ(after->body, testsupport::SuccessBody(3));
}

}  // namespace
