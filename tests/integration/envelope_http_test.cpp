// The envelope as a client receives it: a real HTTP server on a loopback port,
// dispatch, a route in the application's trees and an action that answers
// through RenderOutput, compressed and not, on fresh and kept-alive
// connections. The indented form and the escapes are the unit tests' concern.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "middlewares/return_struct.hpp"
#include "settings/framework.hpp"
#include "tests/support/support.hpp"
#include "tests/web/inflate.hpp"
#include "web/compress.hpp"
#include "web/controller.hpp"
#include "web/dispatch.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace {

// The exact bytes expected from the Envelope action: comparison is by string equality, so the key
// order and the absence of spaces count as much as the values.
constexpr std::string_view kCompact = R"({"s":1,"m":"success","d":42})";

class EnvelopeController : public web::Controller {
public:
    // Has to stay the class's own name only as text; routes find the actions through FindAction,
    // not through this constant.
    static constexpr std::string_view kTypeName = "EnvelopeController";

    boost::asio::awaitable<void> Envelope() {
        // The first field is the HTTP status and the second becomes "s" in the body. A status of 0
        // is sent as 200, while Failing's 503 is sent as it stands.
        middlewares::RenderStruct ret{0, 1, "success", std::int64_t{42}};
        middlewares::BaseController(*this).RenderOutput(ret);
        co_return;
    }
    boost::asio::awaitable<void> Failing() {
        // EmptyList is rendered as "d":[], which lets the failure test check a list without
        // elements.
        middlewares::RenderStruct ret{503, 5, "dial tcp: connection refused", middlewares::EmptyList{}};
        middlewares::BaseController(*this).RenderOutput(ret);
        co_return;
    }

    // The names are compared exactly, case included, and must equal the part after the colon in
    // the route strings, such as "get,post:Envelope". An unknown name gives a null action.
    web::Action FindAction(std::string_view name) const override {
        if (name == "Envelope") return static_cast<web::Action>(&EnvelopeController::Envelope);
        if (name == "Failing") return static_cast<web::Action>(&EnvelopeController::Failing);
        return nullptr;
    }
};

// One server serves the whole suite: it starts once on its own thread, and the tests talk to it as
// clients over loopback. The static pointers hold it between the suite's setup and teardown.
class EnvelopeOverHttp : public ::testing::Test {
protected:
    // The order matters: settings first, then routes, then dispatch, and the serving thread last.
    // A failed ASSERT returns early and leaves server_ null, which SetUp then reports as a
    // failure.
    static void SetUpTestSuite() {
        settings::FrameworkSettings& framework = settings::MutableFramework();
        framework.EnableGzip = true;
        framework.RunMode = "prod";
        web::LoadCompressionSettings();

        // Never deleted, so the reference handed to MakeControllerInfo stays valid as long as the
        // process runs.
        static const auto* prototype = new EnvelopeController();
        web::Namespace ns("/t", web::Routes().mode());
        ASSERT_TRUE(ns.Router("/envelope", web::MakeControllerInfo(*prototype), "get,post:Envelope").ok());
        ASSERT_TRUE(ns.Router("/failing", web::MakeControllerInfo(*prototype), "get:Failing").ok());
        web::Routes().AddNamespace(ns);

        web::ServerOptions options;
        // Port 0 lets the system pick a free port, so parallel runs don't collide; port() gives
        // the one chosen.
        options.address = "127.0.0.1:0";
        options.handle_signals = false;
        options.threads = 2;
        options.timeout_seconds = 30;
        options.handler = &web::Dispatch;
        web::ConfigureDispatch(settings::Framework());
        auto opened = web::HttpServer::Open(options);
        ASSERT_TRUE(opened.ok()) << opened.error().text;
        server_ = opened.value();
        // The lambda needs no capture because server_ is static, and server_ must be set before
        // the thread starts.
        serving_ = new std::thread([] { (void)server_->Serve(); });
    }

    static void TearDownTestSuite() {
        // Stop lets Serve return, so it comes before join, and the server is deleted only once its
        // thread has ended. The null checks cover a setup that stopped halfway.
        if (server_ != nullptr) server_->Stop();
        if (serving_ != nullptr) serving_->join();
        delete serving_;
        delete server_;
        serving_ = nullptr;
        server_ = nullptr;
    }

    // Settings are read by the server's threads without a lock, so they are
    // written only before serving starts.
    void SetUp() override { ASSERT_NE(server_, nullptr); }

    static int port() { return server_->port(); }

    // An empty accept_encoding leaves the header out altogether rather than sending it blank.
    // HTTP/1.1 keeps connections open by default, so only close = true adds a Connection header.
    static std::string request(std::string_view method, std::string_view target, std::string_view accept_encoding,
                               bool close) {
        std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!accept_encoding.empty()) raw += "Accept-Encoding: " + std::string(accept_encoding) + "\r\n";
        if (method == "POST") raw += "Content-Length: 0\r\n";
        if (close) raw += "Connection: close\r\n";
        return raw + "\r\n";
    }

    static inline web::HttpServer* server_ = nullptr;
    static inline std::thread* serving_ = nullptr;
};

// One answer carrying `envelope`, compressed with `coding` or not, with an
// exact length and no headers but the JSON ones and the server's.
void expectEnvelope(const testsupport::HttpResponse& response, int status, web::Coding coding,
                    std::string_view envelope) {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.HeaderCount("Content-Length"), 1u);
    // The length counts the bytes on the wire, so for a compressed answer it is the compressed
    // size, not that of the envelope.
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
    EXPECT_FALSE(response.HasHeader("Transfer-Encoding"));
    EXPECT_FALSE(response.HasHeader("Vary"));
    if (coding == web::Coding::kNone) {
        EXPECT_FALSE(response.HasHeader("Content-Encoding"));
        EXPECT_EQ(response.body, envelope);
    } else {
        EXPECT_EQ(response.Header("Content-Encoding"), web::CodingName(coding));
        // Comparing optionals makes a body that fails to inflate a plain test failure, with no
        // empty optional dereferenced.
        EXPECT_EQ(testinflate::Inflate(coding, response.body), std::optional<std::string>(envelope));
    }
}

TEST_F(EnvelopeOverHttp, AnswersCompressedOnlyWhenAllowed) {
    struct Case {
        std::string_view method;
        std::string_view accept_encoding;
        web::Coding coding;
    };
    // Coding names are matched by case, so "GZIP" gets a plain answer. With equal weights the
    // first entry wins, so "identity,gzip" stays plain; otherwise the higher weight does, so
    // deflate at 0.8 beats gzip at 0.5. A POST stays plain even when it accepts gzip.
    const Case cases[] = {
        {"GET", "gzip", web::Coding::kGzip},
        {"GET", "", web::Coding::kNone},
        {"GET", "br", web::Coding::kNone},
        {"GET", "GZIP", web::Coding::kNone},
        {"GET", "identity,gzip", web::Coding::kNone},
        {"GET", "gzip;q=0.5,deflate;q=0.8", web::Coding::kDeflate},
        {"GET", "*", web::Coding::kGzip},
        {"POST", "gzip", web::Coding::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.accept_encoding));
        const auto response = testsupport::HttpExchange(port(), request(c.method, "/t/envelope", c.accept_encoding, true));
        ASSERT_TRUE(response.has_value());
        expectEnvelope(*response, 200, c.coding, kCompact);
    }
}

TEST_F(EnvelopeOverHttp, KeptAliveConnectionsSwitchBetweenForms) {
    // All nine answers, three rounds of three forms, come over this one connection, so a wrong
    // length or compression state left from one answer would spoil the next.
    testsupport::HttpClient client(port());
    ASSERT_TRUE(client.connected());
    for (int round = 0; round < 3; ++round) {
        for (std::string_view accept : {"gzip", "", "deflate"}) {
            SCOPED_TRACE(std::to_string(round) + " '" + std::string(accept) + "'");
            // The ".json" suffix still reaches the /envelope route and gives the same body.
            ASSERT_TRUE(client.Send(request("GET", "/t/envelope.json", accept, false)));
            const auto response = client.Read();
            ASSERT_TRUE(response.has_value());
            const web::Coding coding = accept == "gzip"      ? web::Coding::kGzip
                                       : accept == "deflate" ? web::Coding::kDeflate
                                                             : web::Coding::kNone;
            expectEnvelope(*response, 200, coding, kCompact);
        }
    }
}

TEST_F(EnvelopeOverHttp, EnvelopeStatusIsSent) {
    const auto response = testsupport::HttpExchange(port(), request("GET", "/t/failing", "gzip", true));
    ASSERT_TRUE(response.has_value());
    // An error status is compressed like a success, and the body's "s" of 5 is independent of the
    // 503 in the status line.
    expectEnvelope(*response, 503, web::Coding::kGzip, R"({"s":5,"m":"dial tcp: connection refused","d":[]})");
}

}  // namespace
