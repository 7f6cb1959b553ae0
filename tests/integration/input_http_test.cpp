// The request input accessors end to end: real HTTP requests to the probe
// route of a test server (input_probe_server), one server with the body copy
// off and one with it on, each with its own temporary-file directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/input_cases.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using inputtest::Gzip;
using inputtest::InputCase;
using inputtest::Multipart;
using inputtest::MultipartType;
using inputtest::Pairs;
using testsupport::HttpExchange;
using testsupport::Service;
using testsupport::TempDir;

// Small enough that a file part of 4096 bytes no longer fits in memory and has to go to disk.
constexpr std::size_t kCopyOffMaxMemory = 1024;
// 1 << 20 is 1,048,576 bytes, the length at which an unpacked gzip body is expected to be cut.
constexpr std::size_t kCopyOnMaxMemory = 1 << 20;

// One running probe server and the directory for its temporary files. Members are destroyed in
// reverse order, so the service goes before the directory it writes to.
struct ProbeServer {
    TempDir tmp{"quorvane-input-tmp"};
    std::unique_ptr<Service> service;

    ProbeServer(bool copy_body, std::size_t max_memory) {
        Service::Options options;
        options.conf = "appname = inputprobe\nrunmode = prod\nCopyRequestBody = " +
                       std::string(copy_body ? "true" : "false") + "\nMaxMemory = " + std::to_string(max_memory) +
                       "\n";
        options.binary = INPUT_PROBE_SERVER;
        // TMPDIR gives each server a directory of its own, so TempFileCount sees neither the other
        // server's files nor those of unrelated programs.
        options.env = {{"TMPDIR", tmp.path().string()}};
        service = std::make_unique<Service>(options);
    }

    std::size_t TempFileCount() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tmp.path())) ++n;
        return n;
    }
};

// Builds the request text by hand, so a test controls its exact bytes. The accessor to call and
// its key travel in the two X-Probe headers, apart from the target, headers and body under test.
std::string rawRequest(std::string_view method, std::string_view target, std::string_view op, std::string_view key,
                       const Pairs& headers, std::string_view body) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: probe\r\n";
    raw += "Connection: close\r\nX-Probe-Op: " + std::string(op) + "\r\nX-Probe-Key: " + std::string(key) + "\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    // The length is that of the body actually passed, so a cut multipart body is still a complete
    // HTTP request. An empty body gets no length header, and callers must not add one of their own
    // for a body that is not empty.
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n";
    raw += body;
    return raw;
}

// Both servers run for the whole suite, and TearDown checks them after each test, so a crash is
// reported with the test that caused it.
class InputOverHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        copy_off_ = new ProbeServer(false, kCopyOffMaxMemory);
        copy_on_ = new ProbeServer(true, kCopyOnMaxMemory);
    }
    static void TearDownTestSuite() {
        delete copy_off_;
        delete copy_on_;
        copy_off_ = nullptr;
        copy_on_ = nullptr;
    }

    // The answer body of one probe; a failed exchange or a status other than 200 fails the test.
    static std::string probe(ProbeServer& server, std::string_view method, std::string_view target,
                             std::string_view op, std::string_view key, const Pairs& headers = {},
                             std::string_view body = "") {
        const auto answer = HttpExchange(server.service->port(), rawRequest(method, target, op, key, headers, body),
                                         false, testsupport::kLargeRequestWait);
        if (!answer) {
            // ASSERT macros cannot be used in a function that returns a value. The failure is
            // recorded here and the placeholder lets the caller carry on.
            ADD_FAILURE() << "no answer";
            return "<no answer>";
        }
        EXPECT_EQ(answer->status, 200);
        return answer->body;
    }

    void TearDown() override {
        // Bad input never takes a server down.
        EXPECT_TRUE(copy_off_->service->process().Running());
        EXPECT_TRUE(copy_on_->service->process().Running());
    }

    static ProbeServer* copy_off_;
    static ProbeServer* copy_on_;
};

ProbeServer* InputOverHttp::copy_off_ = nullptr;
ProbeServer* InputOverHttp::copy_on_ = nullptr;

TEST_F(InputOverHttp, AccessorsAnswerEveryCase) {
    for (const InputCase& c : inputtest::InputCases()) {
        if (!c.over_http) continue;
        SCOPED_TRACE(c.name);
        // The case chooses its server, because the expected value can depend on whether the body
        // is copied.
        ProbeServer& server = c.copy_body ? *copy_on_ : *copy_off_;
        EXPECT_EQ(probe(server, c.method, c.target, c.accessor, c.key, c.headers, c.body), c.expected);
    }
}

TEST_F(InputOverHttp, FilePartsOverTheBudgetLiveInTemporaryFilesOnlyDuringTheRequest) {
    // 1024 bytes of budget: a 4096-byte file goes to a temporary file.
    const std::string body = Multipart({{"upload", std::string(4096, 'F'), "big.bin"}, {"a", "field", ""}});
    const Pairs type = {{"Content-Type", MultipartType()}};
    struct Case {
        std::string name;
        std::string body;
        std::string op;
        std::string key;
        std::string expected;
    };
    // Cutting 12 bytes damages the end of the multipart body while the file part before it stays
    // whole. The cut cases thus expect a temporary file to exist although no field can be read.
    // The 4 bytes of "tiny" fit in the budget of 1024, so no file is expected there.
    const Case cases[] = {
        {"file held on disk", body, "TempFiles", "", "1"},
        {"fields still read", body, "GetForm", "a", "field"},
        {"cut body: no fields", body.substr(0, body.size() - 12), "GetForm", "a", ""},
        {"cut body: its file is still cleaned up", body.substr(0, body.size() - 12), "TempFiles", "", "1"},
        {"cut body: the query stays", body.substr(0, body.size() - 12), "GetQuery", "q", "1"},
        {"small file held in memory", Multipart({{"upload", "tiny", "t.bin"}}), "TempFiles", "", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe(*copy_off_, "POST", "/probe?q=1", c.op, c.key, type, c.body), c.expected);
        // Removed when the request ends; the answer may arrive a moment before that.
        EXPECT_TRUE(testsupport::WaitFor([&] { return copy_off_->TempFileCount() == 0; }, 10s));
    }
}

TEST_F(InputOverHttp, GzipBombIsCutAtMaxMemory) {
    const std::string bomb = Gzip(std::string(10'000'000, '\0'));
    // Keeps the premise true: what is sent stays small, and only the unpacked 10,000,000 bytes go
    // over the limit.
    ASSERT_LT(bomb.size(), 20'000u);
    const Pairs headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    // The body is cut and not refused: the first 1,048,576 of the zero bytes come back. The query
    // value below has to survive the same request.
    EXPECT_EQ(probe(*copy_on_, "POST", "/probe?q=1", "GetBody", "", headers, bomb),
              std::string(kCopyOnMaxMemory, '\0'));
    EXPECT_EQ(probe(*copy_on_, "POST", "/probe?q=1", "GetQuery", "q", headers, bomb), "1");
}

TEST_F(InputOverHttp, BodyOverTheServerLimitGivesNoValues) {
    const Pairs form = {{"Content-Type", "application/x-www-form-urlencoded"}};
    const std::string pad(10 * 1024 * 1024, 'x');
    struct Case {
        std::string name;
        std::string body;
        std::string expected_b;
    };
    // The pad is 10,485,760 bytes and the prefix "b=1&p=" is 6. Dropping 6 bytes of pad gives
    // exactly 10,485,760 in all, and dropping 5 gives 10,485,761. The first is still read on the
    // server with a MaxMemory of 1024, so that setting does not limit a plain form.
    const Case cases[] = {
        {"exactly 10 MiB", "b=1&p=" + pad.substr(6), "1"},
        {"one byte more", "b=1&p=" + pad.substr(5), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe(*copy_off_, "POST", "/probe?q=1", "GetForm", "b", form, c.body), c.expected_b);
        // q comes from the query string, so it must be found even when the body is too large to
        // give any values.
        EXPECT_EQ(probe(*copy_off_, "POST", "/probe?q=1", "GetForm", "q", form, c.body), "1");
    }
}

}  // namespace
