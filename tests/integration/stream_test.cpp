// The live count against the service binary and a real redis-server:
// GET /v1/stream sends the current value at once and each new one, from any
// instance, with the envelope GET /v1/second would answer; a reconnecting
// client's Last-Event-ID; Redis failing and coming back under an open
// stream; the bound on watchers; ServerTimeOut for everything but streams;
// the origin allow-list; the administration figures. With the settings unset
// nothing of this shows.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::Service;

// Ends in a newline because the tests append further settings straight after it. As a string_view
// it has to be wrapped in std::string before `+` can join it to them.
constexpr std::string_view kStreamOn = "EnableStream = true\n";
// The event for a key that holds nothing yet. It has no id line, unlike valueEvent(), so a test
// can tell it from a count by the missing id as well as by the envelope.
constexpr std::string_view kNilEvent = "data: {\"s\":5,\"m\":\"redis: nil reply\",\"d\":[]}\n\n";

// The exact bytes of one event for a count, with the count itself as the id. The newline right
// after the id and the closing blank line are part of the text, so a search for valueEvent(1)
// cannot match an event for 11 or a half-received one.
std::string valueEvent(long long value) {
    return "id: " + std::to_string(value) + "\ndata: " + testsupport::SuccessBody(value) + "\n\n";
}

// One client of the stream: the answer's head, then what the stream brings.
class Watcher {
public:
    // Connects, sends the request and reads up to the end of the head. Every failure returns early
    // with `head` empty, which Status() reports as 0, so a test sees a failed connection as a
    // wrong status. `headers` must be whole lines, each with its own CRLF, since only the blank
    // line is added after them.
    explicit Watcher(int port, const std::string& headers = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const std::string request =
            "GET /v1/stream HTTP/1.1\r\nHost: t\r\nAccept: text/event-stream\r\n" + headers + "\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The work is done in the condition. The deadline is fixed before the loop, so a head
        // arriving in many pieces still gets 10 seconds in total, not 10 seconds a piece.
        while (received_.find("\r\n\r\n") == std::string::npos && readSome(deadline)) {
        }
        const std::size_t end = received_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        // One read may bring the head together with the first events. The head is cut off after
        // its blank line, and whatever followed stays in received_ as the start of the body.
        head = received_.substr(0, end + 4);
        received_.erase(0, end + 4);
    }
    ~Watcher() {
        if (fd_ >= 0) ::close(fd_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // In "HTTP/1.1 200 OK" the status starts at offset 9 and takes three characters. The size
    // check keeps a missing head from reaching substr and stoi.
    int Status() const { return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0; }
    // The head's value of `name` as sent ("" when absent); names as the service writes them.
    std::string Header(std::string_view name) const {
        // The leading CRLF ties the match to the start of a header line, so neither the status
        // line nor the tail of a longer name can match. `head` keeps its final blank line, so the
        // last header has a CRLF to end on too.
        const std::string key = "\r\n" + std::string(name) + ": ";
        const std::size_t at = head.find(key);
        if (at == std::string::npos) return "";
        const std::size_t from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }

    // Waits until the stream has brought `text` (heartbeats aside).
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 10s) {
        // Looks before it reads, so text that has already arrived counts at once, even past the
        // deadline. The search covers everything since the head: waiting for an event that came
        // earlier succeeds immediately, so tests wait for values not yet seen.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Body().find(text) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }
    // Whatever the stream brings within `wait`; false when it ended meanwhile.
    bool Gather(std::chrono::milliseconds wait) {
        // readSome() gives false both when time runs out and when the stream ends; closed_ tells
        // the two apart. An open stream therefore uses up the full wait, while a closed one
        // returns early.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (readSome(deadline)) {
        }
        return !closed_;
    }
    // What the stream brought after the head, heartbeats left out.
    std::string Body() const {
        std::string body = received_;
        // A heartbeat is an empty comment, a colon and a blank line, which may stand only at the
        // start of a line. For ":\n\nid: 4\n" the match is at 0 and three characters go, leaving
        // "id: 4\n". received_ itself is left untouched, as this works on a copy.
        for (std::size_t at = body.find(":\n\n"); at != std::string::npos; at = body.find(":\n\n")) {
            if (at > 0 && body[at - 1] != '\n') break;  // a colon inside an event's data
            body.erase(at, 3);
        }
        return body;
    }

    std::string head;

private:
    // Does one poll and at most one recv. It takes a point in time rather than a duration so that
    // callers can loop on it without stretching their total wait. False means no bytes were added:
    // time is up, there is no socket, the poll failed or the stream has ended.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || fd_ < 0 || closed_) return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly close by the service and a negative result an error such as a reset.
        // Both count as the end of the stream, and closed_ stays set so that later calls return at
        // once.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

// Adds one to the count and returns the new value. Without an answer it gives -1, which no test
// expects, so the comparison at the caller fails instead of an empty optional being read.
long long contribute(int port) {
    const auto answer = testsupport::HttpPost(port, "/v1/contribution");
    return answer ? testsupport::SuccessValue(answer->body) : -1;
}

// `request_line` comes without its CRLF, while each line in `headers` brings its own. The result
// is the whole answer, status line and headers included, so that two services can be compared byte
// for byte.
std::string exchange(int port, const std::string& request_line, const std::string& headers) {
    const auto answer =
        testsupport::HttpExchange(port, request_line + "\r\nHost: t\r\nConnection: close\r\n" + headers + "\r\n");
    return answer ? answer->raw : "";
}

// The answer without its Date header, which alone may differ between two services.
std::string withoutDate(std::string raw) {
    // Erases from the CRLF before the header up to the CRLF after it. "A: 1\r\nDate: x\r\nB: 2"
    // becomes "A: 1\r\nB: 2", with the line structure intact.
    const std::size_t at = raw.find("\r\nDate: ");
    if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at + 2) - at);
    return raw;
}

TEST(Stream, WithTheSettingsUnsetEveryAnswerIsAsBefore) {
    RedisServer redis;
    Service plain(testsupport::CounterConf(redis.address()));
    // The same settings spelled out with their defaults.
    Service defaults(testsupport::CounterConf(redis.address(), "prod", "0",
                                              "EnableStream = false\nStreamMaxWatchers = 10000\nCorsAllowOrigins =\n"));
    const std::string origin = "Origin: https://a.example\r\n";
    const std::string preflight = origin + "Access-Control-Request-Method: POST\r\n";
    struct Case {
        std::string_view name;
        std::string request_line;
        std::string headers;
    };
    const Case cases[] = {
        {"stream", "GET /v1/stream HTTP/1.1", ""},
        {"stream from an origin", "GET /v1/stream HTTP/1.1", origin},
        {"read from an origin", "GET /v1/second HTTP/1.1", origin},
        {"preflight", "OPTIONS /v1/contribution HTTP/1.1", preflight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the answer of `plain` is searched for CORS headers; the equality check below
        // carries the result over to `defaults`.
        const std::string answer = exchange(plain.port(), c.request_line, c.headers);
        EXPECT_EQ(answer.find("Access-Control"), std::string::npos) << answer;
        EXPECT_EQ(withoutDate(answer), withoutDate(exchange(defaults.port(), c.request_line, c.headers)));
    }
    // Equal answers alone would also hold if both services served the stream, so the refusal
    // itself is pinned down here.
    EXPECT_TRUE(exchange(plain.port(), "GET /v1/stream HTTP/1.1", "").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(exchange(plain.port(), "OPTIONS /v1/contribution HTTP/1.1", preflight)
                    .starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(Stream, EveryInstancesContributionsReachEveryWatcher) {
    RedisServer redis;
    // The test picks the administration port itself because it must write it into the
    // configuration and ask there for the figures later.
    testsupport::HeldPort admin_port;
    Service first(testsupport::CounterConf(redis.address(), "prod", "0",
                                           std::string(kStreamOn) + "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
                                               std::to_string(admin_port.port()) + "\n"));
    Service second(testsupport::CounterConf(redis.address(), "prod", "0", std::string(kStreamOn)));

    // Before the first contribution: the envelope GET /v1/second answers, no id.
    Watcher watcher(first.port());
    EXPECT_EQ(watcher.Status(), 200) << watcher.head;
    EXPECT_EQ(watcher.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(watcher.Header("Cache-Control"), "no-cache");
    // The stream has no length, so the closing of the connection is what marks its end. That is
    // why Content-Length must be absent.
    EXPECT_EQ(watcher.Header("Connection"), "close");
    EXPECT_EQ(watcher.Header("Content-Length"), "");
    ASSERT_TRUE(watcher.WaitFor(kNilEvent)) << watcher.Body();
    // Both watchers must have the nil event before anyone contributes. Otherwise a contribution
    // could come first, and the check below that each body starts with that event would fail.
    Watcher other(second.port());
    ASSERT_TRUE(other.WaitFor(kNilEvent)) << other.Body();

    // Through this instance, through the other, and behind both their backs.
    EXPECT_EQ(contribute(first.port()), 1);
    EXPECT_EQ(contribute(second.port()), 2);
    // Written straight to Redis, past both services: 2 + 38 = 40. The next contribution then gives
    // 41, the value both watchers must end on.
    ASSERT_EQ(redis.Command({"INCRBY", "hi:mirevol", "38"}), ":40\r\n");
    EXPECT_EQ(contribute(second.port()), 41);
    for (Watcher* w : {&watcher, &other}) {
        ASSERT_TRUE(w->WaitFor(valueEvent(41))) << w->Body();
        // Values come in order; any may be skipped for a later one, never repeated.
        std::vector<long long> ids;
        const std::string body = w->Body();
        // Collects the id of each event; `at + 4` skips "id: " and stoll stops at the line's end.
        // The strict comparison below rules out both a step back and a repeat, so 1, 2, 41 passes
        // and so does 41 alone.
        for (std::size_t at = body.find("id: "); at != std::string::npos; at = body.find("id: ", at + 1)) {
            ids.push_back(std::stoll(body.substr(at + 4)));
        }
        for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << body;
        EXPECT_TRUE(body.starts_with(std::string(kNilEvent))) << body;
    }

    const auto metrics = testsupport::HttpGet(admin_port.port(), "/metrics");
    ASSERT_TRUE(metrics);
    // The figures are those of `first` alone, so one watcher is reported although two streams are
    // open across the two services.
    EXPECT_NE(metrics->body.find("\nquorvane_stream_watchers 1\n"), std::string::npos) << metrics->body;
    EXPECT_NE(metrics->body.find("\nquorvane_stream_watchers_dropped_total 0\n"), std::string::npos);
    const std::size_t sent = metrics->body.find("\nquorvane_stream_events_sent_total ");
    ASSERT_NE(sent, std::string::npos);
    // 35 is the length of the name searched for, with its leading newline and trailing space, so
    // the number starts there. Two is the least possible: the nil event and 41, as the values
    // between may be skipped.
    EXPECT_GE(std::stoi(metrics->body.substr(sent + 35)), 2);
}

TEST(Stream, AReconnectingClientGetsTheValueAtOnceOnlyWhenItChanged) {
    RedisServer redis;
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "5"}), "+OK\r\n");
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", std::string(kStreamOn)));
    // The client last saw 3 and the count is 5, so the current value is due at once.
    Watcher behind(service.port(), "Last-Event-ID: 3\r\n");
    EXPECT_TRUE(behind.WaitFor(valueEvent(5))) << behind.Body();

    Watcher current(service.port(), "Last-Event-ID: 5\r\n");
    EXPECT_EQ(current.Status(), 200);
    // Here the client already has 5. The stream must stay open and silent, and the exact
    // comparison at the end of the test also shows that 5 was not sent late, ahead of 6.
    ASSERT_TRUE(current.Gather(300ms));
    EXPECT_EQ(current.Body(), "");
    EXPECT_EQ(contribute(service.port()), 6);
    EXPECT_TRUE(current.WaitFor(valueEvent(6))) << current.Body();
    EXPECT_EQ(current.Body(), valueEvent(6));
}

// A stop tells every watcher to come back after a second (by when a restart
// or a hand-over serves again) and closes its stream, rather than leave it to
// be cut when the process ends.
TEST(Stream, AStopTellsWatchersToComeBackSoon) {
    RedisServer redis;
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "4"}), "+OK\r\n");
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", std::string(kStreamOn)));
    Watcher watcher(service.port());
    ASSERT_TRUE(watcher.WaitFor(valueEvent(4))) << watcher.Body();
    service.process().Signal(SIGTERM);
    // Gather() returns false as soon as the service closes the stream, so the 10 seconds are an
    // upper limit and not the usual wait.
    EXPECT_FALSE(watcher.Gather(10s)) << "still open";
    // The retry field is in milliseconds. The exact match also shows that no further event is sent
    // on the way out.
    EXPECT_EQ(watcher.Body(), valueEvent(4) + "retry: 1000\n\n");
    EXPECT_EQ(service.process().WaitExit(20s), 0);
}

TEST(Stream, StaysOpenWhileRedisFailsAndEndsOnTheTrueValue) {
    RedisServer redis;
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "9"}), "+OK\r\n");
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", std::string(kStreamOn)));
    Watcher watcher(service.port());
    ASSERT_TRUE(watcher.WaitFor(valueEvent(9)));

    redis.Stop();
    // The failure's text as GET /v1/second would answer it, without an id.
    ASSERT_TRUE(watcher.WaitFor("data: {\"s\":5,\"m\":\"")) << watcher.Body();
    // Cuts off the event for 9, which the body starts with. The message between the envelope's two
    // ends depends on how the connection to Redis broke, so it is not compared.
    const std::string failed = watcher.Body().substr(valueEvent(9).size());
    EXPECT_TRUE(failed.starts_with("data: {\"s\":5,\"m\":\"") && failed.find("\"d\":[]}\n\n") != std::string::npos)
        << failed;
    EXPECT_EQ(failed.find("id: "), std::string::npos) << failed;

    // Redis comes back empty (no persistence): the stream says so, then counts on.
    redis.Start();
    // The key held 9 when the stream opened, so no nil event came earlier and this match can only
    // stem from the restarted, empty Redis.
    ASSERT_TRUE(watcher.WaitFor(kNilEvent)) << watcher.Body();
    // The new count of 1 is below the 9 sent before. The stream must pass it on all the same: a
    // value is news when it differs, not only when it is higher.
    EXPECT_EQ(contribute(service.port()), 1);
    EXPECT_TRUE(watcher.WaitFor(valueEvent(1))) << watcher.Body();
}

TEST(Stream, PastTheBoundAWatcherIsRefusedWithRetryAfter) {
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address(), "prod", "0",
                                             std::string(kStreamOn) + "StreamMaxWatchers = 2\n"));
    // Held by pointer so that the test can close this one stream halfway through while `second`
    // stays open.
    auto first = std::make_unique<Watcher>(service.port());
    Watcher second(service.port());
    ASSERT_EQ(first->Status(), 200);
    ASSERT_EQ(second.Status(), 200);
    Watcher refused(service.port());
    EXPECT_EQ(refused.Status(), 503) << refused.head;
    EXPECT_EQ(refused.Header("Retry-After"), "5");
    EXPECT_EQ(refused.Header("Content-Type"), "application/json; charset=utf-8");
    // The result is ignored on purpose: this only collects the body that follows the head, whether
    // or not the service has closed the connection by then.
    refused.Gather(200ms);
    EXPECT_EQ(refused.Body(), R"({"s":5,"m":"too many watchers","d":[]})");

    // A watcher that leaves frees its place.
    first.reset();
    // Tried repeatedly, as the service may take a moment to notice that the client has gone. Each
    // try's temporary Watcher closes its connection again before the next one starts.
    EXPECT_TRUE(testsupport::WaitFor([&] { return Watcher(service.port()).Status() == 200; }));
}

TEST(Stream, ServerTimeOutEndsIdleConnectionsButNotStreams) {
    RedisServer redis;
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "1"}), "+OK\r\n");
    Service service(testsupport::CounterConf(redis.address(), "prod", "0",
                                             std::string(kStreamOn) + "ServerTimeOut = 1\n"));
    Watcher watcher(service.port());
    ASSERT_TRUE(watcher.WaitFor(valueEvent(1)));
    // Connects and sends nothing. It is opened after the stream, so once it has been closed for
    // idling the stream has already outlived the same limit; the 1500 ms below add to that.
    testsupport::HttpClient idle(service.port());
    ASSERT_TRUE(idle.connected());
    EXPECT_TRUE(idle.WaitClosed());
    ASSERT_TRUE(watcher.Gather(1500ms)) << "the stream was cut";
    EXPECT_EQ(contribute(service.port()), 2);
    EXPECT_TRUE(watcher.WaitFor(valueEvent(2))) << watcher.Body();
}

TEST(Stream, ListedOriginsAloneGetCorsHeaders) {
    RedisServer redis;
    ASSERT_EQ(redis.Command({"SET", "hi:mirevol", "3"}), "+OK\r\n");
    Service service(testsupport::CounterConf(
        redis.address(), "prod", "0",
        std::string(kStreamOn) + "CorsAllowOrigins = https://a.example, http://localhost:3000\n"));
    struct Case {
        std::string_view name;
        std::string request_line;
        std::string origin;
        bool allowed;
    };
    // The third to fifth cases still expect status 200: the list decides which headers are sent,
    // not whether the request is served. The fourth shows that origins are compared with regard to
    // case.
    const Case cases[] = {
        {"read, listed", "GET /v1/second HTTP/1.1", "https://a.example", true},
        {"contribution, listed", "POST /v1/contribution HTTP/1.1", "http://localhost:3000", true},
        {"read, unlisted", "GET /v1/second HTTP/1.1", "https://b.example", false},
        {"read, listed but for the case", "GET /v1/second HTTP/1.1", "https://A.example", false},
        {"contribution, no origin", "POST /v1/contribution HTTP/1.1", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string headers = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
        const auto answer = testsupport::HttpExchange(
            service.port(), c.request_line + "\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n" + headers + "\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        if (c.allowed) {
            // The answer names the caller's own origin, not the whole list or a wildcard, which is
            // why it varies with Origin.
            EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), c.origin);
            EXPECT_EQ(answer->Header("Vary"), "Origin");
        } else {
            EXPECT_EQ(answer->raw.find("Access-Control"), std::string::npos) << answer->raw;
            // The answer still depends on Origin, which a shared cache must know.
            EXPECT_EQ(answer->Header("Vary"), "Origin");
        }
    }

    // Left without the closing blank line so that each use can add its own Origin header and then
    // end the head.
    const std::string preflight =
        "OPTIONS /v1/contribution HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAccess-Control-Request-Method: POST\r\n"
        "Access-Control-Request-Headers: idempotency-key\r\n";
    const auto listed = testsupport::HttpExchange(service.port(), preflight + "Origin: https://a.example\r\n\r\n");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 204);
    EXPECT_EQ(listed->Header("Access-Control-Allow-Origin"), "https://a.example");
    EXPECT_EQ(listed->Header("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(listed->Header("Access-Control-Allow-Headers"), "Content-Type, Idempotency-Key, Last-Event-ID");
    EXPECT_EQ(listed->Header("Vary"), "Origin");
    const auto unlisted = testsupport::HttpExchange(service.port(), preflight + "Origin: https://b.example\r\n\r\n");
    ASSERT_TRUE(unlisted);
    // An unlisted origin gets the same 404 that a preflight gets when no origins are configured at
    // all.
    EXPECT_EQ(unlisted->status, 404);
    EXPECT_EQ(unlisted->raw.find("Access-Control"), std::string::npos) << unlisted->raw;

    // Has to come after the loop above, since the value awaited below includes its contributions,
    // the one sent without an origin among them. The preflights add nothing to the count.
    Watcher watcher(service.port(), "Origin: https://a.example\r\n");
    EXPECT_EQ(watcher.Status(), 200);
    EXPECT_EQ(watcher.Header("Access-Control-Allow-Origin"), "https://a.example");
    EXPECT_EQ(watcher.Header("Vary"), "Origin");
    EXPECT_TRUE(watcher.WaitFor(valueEvent(5))) << watcher.Body();  // 3 and the two contributions above
}

}  // namespace
