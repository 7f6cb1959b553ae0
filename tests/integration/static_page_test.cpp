// The counter's page under /static/ in a real browser: Chromium, driven over
// the WebDriver protocol by chromedriver, loads the page from the service
// binary, shows the current count, and shows the new value after a click on
// the button; with the stream on, every open page follows the count live.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::RedisServer;
using testsupport::Service;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";

// The text of the JSON string that follows `"key":` in `json`; "" when none.
// Enough for the driver's answers, whose values here hold no escapes.
std::string jsonString(std::string_view json, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    std::size_t at = json.find(quoted);
    if (at == std::string_view::npos) return "";
    at = json.find('"', json.find(':', at + quoted.size()) + 1);
    if (at == std::string_view::npos) return "";
    const std::size_t end = json.find('"', at + 1);
    return end == std::string_view::npos ? "" : std::string(json.substr(at + 1, end - at - 1));
}

// One WebDriver session in headless Chromium.
class Browser {
public:
    Browser(const std::filesystem::path& dir) : port_(held_.port()) {
        Process::Options options;
        options.argv = {kDriver, "--port=" + std::to_string(port_)};
        options.stderr_path = dir / "chromedriver.txt";
        driver_ = std::make_unique<Process>(options);
        const bool up = testsupport::WaitFor([&] { return call("GET", "/status").find("\"ready\":true") != std::string::npos; });
        EXPECT_TRUE(up) << testsupport::ReadFile(dir / "chromedriver.txt");
        const std::string created = call(
            "POST", "/session",
            R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"binary":")" +
                std::string(kChromium) +
                R"(","args":["--headless","--no-sandbox","--disable-gpu","--disable-dev-shm-usage","--no-first-run","--user-data-dir=)" +
                (dir / "profile").string() + R"("]}}}})");
        session_ = jsonString(created, "sessionId");
        EXPECT_FALSE(session_.empty()) << created;
    }
    ~Browser() {
        if (!session_.empty()) call("DELETE", "/session/" + session_);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    void Open(const std::string& url) { call("POST", "/session/" + session_ + "/url", R"({"url":")" + url + R"("})"); }

    // The element's id for the driver; "" when the page has none such.
    std::string Find(std::string_view css) {
        const std::string found = call("POST", "/session/" + session_ + "/element",
                                       R"({"using":"css selector","value":")" + std::string(css) + R"("})");
        return jsonString(found, "element-6066-11e4-a52e-4f735466cecf");
    }
    std::string Text(const std::string& element) {
        return jsonString(call("GET", "/session/" + session_ + "/element/" + element + "/text"), "value");
    }
    void Click(const std::string& element) { call("POST", "/session/" + session_ + "/element/" + element + "/click", "{}"); }

    // Waits until the element shows `text`; false with what it showed last.
    bool WaitText(const std::string& element, const std::string& text, std::string& last) {
        return testsupport::WaitFor([&] { return (last = Text(element)) == text; }, 20s);
    }

private:
    std::string call(std::string_view method, const std::string& path, const std::string& body = "") {
        std::string raw = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (method != "GET") {
            raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        raw += "\r\n" + body;
        const auto answer = testsupport::HttpExchange(port_, raw);
        return answer ? answer->body : std::string();
    }

    testsupport::HeldPort held_;  // the driver's server sets SO_REUSEADDR and listens beside the hold
    int port_;
    std::unique_ptr<Process> driver_;
    std::string session_;
};

// The service serving the page, with Redis at `redis_address`.
Service::Options pageService(const std::string& redis_address) {
    Service::Options options;
    options.conf = testsupport::CounterConf(redis_address);
    options.files["static/index.html"] = testsupport::ReadFile(STATIC_DIR "/index.html");
    return options;
}

class StaticPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kChromium, X_OK) != 0 || ::access(kDriver, X_OK) != 0) {
            GTEST_SKIP() << "needs " << kChromium << " and " << kDriver;
        }
    }
    // Opens the page the service serves; the driver's id of its count, or ""
    // when the page did not come up.
    static std::string openPage(Browser& browser, const Service& service) {
        browser.Open("http://127.0.0.1:" + std::to_string(service.port()) + "/static/");
        std::string count;
        testsupport::WaitFor([&] { return !(count = browser.Find("#count")).empty(); }, 20s);
        return count;
    }
};

TEST_F(StaticPage, ShowsTheCountAndTheValueAContributionReturns) {
    RedisServer redis;
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "41"}), "+OK\r\n");
    Service service(pageService(redis.address()));

    Browser browser(service.dir());
    const std::string count = openPage(browser, service);
    ASSERT_FALSE(count.empty());
    std::string shown;
    EXPECT_TRUE(browser.WaitText(count, "41", shown)) << "shown: " << shown;

    browser.Click(browser.Find("#contribute"));
    EXPECT_TRUE(browser.WaitText(count, "42", shown)) << "shown: " << shown;
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$2\r\n42\r\n");
    EXPECT_EQ(browser.Text(browser.Find("#error")), "");
}

// Before the first contribution the read answers an error envelope; the page
// shows it as a count of 0, and keeps the error line for real failures.
TEST_F(StaticPage, BeforeTheFirstContributionShowsZeroAndOnlyRealFailuresAsErrors) {
    RedisServer redis;
    Service service(pageService(redis.address()));
    Browser browser(service.dir());
    const std::string count = openPage(browser, service);
    ASSERT_FALSE(count.empty());
    std::string shown;
    EXPECT_TRUE(browser.WaitText(count, "0", shown)) << "shown: " << shown;
    EXPECT_EQ(browser.Text(browser.Find("#note")), "no contributions yet");
    EXPECT_EQ(browser.Text(browser.Find("#error")), "");

    browser.Click(browser.Find("#contribute"));
    EXPECT_TRUE(browser.WaitText(count, "1", shown)) << "shown: " << shown;
    EXPECT_EQ(browser.Text(browser.Find("#note")), "");

    // With Redis gone the contribution fails, and the page says why.
    redis.Stop();
    browser.Click(browser.Find("#contribute"));
    const std::string error = browser.Find("#error");
    EXPECT_TRUE(testsupport::WaitFor([&] { return !(shown = browser.Text(error)).empty(); }, 20s));
    EXPECT_TRUE(shown == "EOF" || shown.starts_with("dial tcp ") || shown.ends_with(": connection reset by peer") ||
                shown.ends_with(": broken pipe"))
        << shown;
    EXPECT_EQ(browser.Text(count), "1");
}

// Two pages, each in a browser of its own, on a service with the stream on
// at a port this test keeps, so that the service can be restarted under them.
TEST_F(StaticPage, TwoPagesFollowTheCountLiveAndComeBackAfterARestart) {
    RedisServer redis;
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "10"}), "+OK\r\n");
    const testsupport::HeldPort port;
    const auto start = [&] {
        Service::Options options = pageService(redis.address());
        options.conf = "httpaddr = 127.0.0.1\nhttpport = " + std::to_string(port.port()) + "\n" + options.conf +
                       "EnableStream = true\n";
        options.add_listen = false;
        options.wait_listening = false;
        auto service = std::make_unique<Service>(options);
        EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::HttpGet(port.port(), "/v1/second").has_value(); }))
            << service->Stderr();
        return service;
    };
    auto service = start();
    const std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/static/";

    testsupport::TempDir first_dir("quorvane-browser"), second_dir("quorvane-browser");
    Browser first(first_dir.path()), second(second_dir.path());
    std::string first_count, second_count;
    first.Open(url);
    second.Open(url);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !(first_count = first.Find("#count")).empty(); }, 20s));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !(second_count = second.Find("#count")).empty(); }, 20s));
    std::string shown;
    ASSERT_TRUE(first.WaitText(first_count, "10", shown)) << "shown: " << shown;
    ASSERT_TRUE(second.WaitText(second_count, "10", shown)) << "shown: " << shown;

    // Both pages read 10 already, so 11 can only come over their streams.
    ASSERT_TRUE(testsupport::HttpPost(port.port(), "/v1/contribution"));
    ASSERT_TRUE(first.WaitText(first_count, "11", shown)) << "shown: " << shown;
    ASSERT_TRUE(second.WaitText(second_count, "11", shown)) << "shown: " << shown;

    // A click on one page shows on the other. How long that took is reported,
    // not asserted.
    const auto clicked_at = std::chrono::steady_clock::now();
    first.Click(first.Find("#contribute"));
    EXPECT_TRUE(second.WaitText(second_count, "12", shown)) << "shown: " << shown;
    const auto shown_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked_at);
    RecordProperty("click_to_other_page_ms", static_cast<int>(shown_after.count()));
    std::printf("click on one page shown on the other after %lld ms\n", static_cast<long long>(shown_after.count()));
    EXPECT_TRUE(first.WaitText(first_count, "12", shown)) << "shown: " << shown;

    // The service goes away and comes back; meanwhile the count moved on.
    service.reset();
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "20"}), "+OK\r\n");
    service = start();
    EXPECT_TRUE(first.WaitText(first_count, "20", shown)) << "shown: " << shown;
    EXPECT_TRUE(second.WaitText(second_count, "20", shown)) << "shown: " << shown;
    ASSERT_TRUE(testsupport::HttpPost(port.port(), "/v1/contribution"));
    EXPECT_TRUE(first.WaitText(first_count, "21", shown)) << "shown: " << shown;
    EXPECT_TRUE(second.WaitText(second_count, "21", shown)) << "shown: " << shown;
    EXPECT_EQ(first.Text(first.Find("#error")), "");
    EXPECT_EQ(second.Text(second.Find("#error")), "");
}

}  // namespace
