// The counter API end to end: the service binary against a private
// redis-server, spoken to over real sockets, with Redis reached through the
// pool and through the pipelined connections alike.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using testsupport::HttpClient;
using testsupport::HttpGet;
using testsupport::HttpPost;
using testsupport::RedisServer;
using testsupport::Service;

// The service's configuration with pipelining on or off, as the test runs.
class Modes : public ::testing::TestWithParam<bool> {
protected:
    // GetParam() holds a value only while a parameterized test is running, so this and conf() are
    // for use inside test bodies. With the parameter false, the configuration gets no
    // redisPipelining line at all.
    static std::string pipelining() { return GetParam() ? "redisPipelining = true\n" : ""; }
    static std::string conf(const std::string& address, std::string_view runmode = "prod") {
        return testsupport::CounterConf(address, runmode, "0", pipelining());
    }
};

// GoogleTest puts this after the test's name, as in
// BothModes/EventApi.TwoInstancesShareTheCounter/Pipelined, so the two names must differ and hold
// only characters it accepts.
std::string modeName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Pipelined" : "Pool"; }

class EventApi : public Modes {
protected:
    // GoogleTest builds a new fixture for each test and mode, so every test starts with no counter
    // in Redis. As a fixture member, the server also outlives the Service objects declared in the
    // test bodies.
    RedisServer redis;
};

using EventApiWithoutRedis = Modes;

TEST_P(EventApi, ReadBeforeFirstContributionIsAnErrorThenCountsFromOne) {
    Service service(conf(redis.address()));

    const auto before = HttpGet(service.port(), "/v1/second");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 500);
    EXPECT_EQ(before->Header("Content-Type"), "application/json; charset=utf-8");
    // A missing counter is Redis's nil reply, an error: never "no result", never empty.
    EXPECT_EQ(before->body, R"({"s":5,"m":"redis: nil reply","d":[]})");

    // INCR treats a missing key as 0, so the same counter that GET has just reported as an error
    // answers 1 here.
    const auto first = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, testsupport::SuccessBody(1));
    EXPECT_EQ(first->Header("Content-Length"), std::to_string(first->body.size()));

    // Still 1: reading the counter must not add to it.
    const auto read = HttpGet(service.port(), "/v1/second");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, testsupport::SuccessBody(1));
}

TEST_P(EventApi, DevModeIndentsTheEnvelope) {
    Service service(conf(redis.address(), "dev"));
    const auto answer = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The same envelope as in prod, indented by two spaces and compared byte for byte, so a
    // trailing newline would fail too.
    EXPECT_EQ(answer->body, "{\n  \"s\": 1,\n  \"m\": \"success\",\n  \"d\": 1\n}");
}

// INCR is atomic in Redis, so 8 clients sending 25 contributions each must between them receive
// every value from 1 to 200 exactly once, in whatever order the threads run.
TEST_P(EventApi, ConcurrentContributionsAreDistinctAndComplete) {
    Service service(conf(redis.address()));
    constexpr int kClients = 8;
    constexpr int kPerClient = 25;
    std::mutex mu;
    std::vector<long long> seen;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            // Each thread has a client of its own and sends all its requests through it. None of
            // them asks to close, so under HTTP/1.1 the connection stays open between them.
            HttpClient client(service.port());
            for (int i = 0; i < kPerClient; ++i) {
                client.Send("POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
                const auto answer = client.Read();
                // A failed exchange ends only this thread's loop. It is counted here and asserted
                // after the join, since an ASSERT inside the lambda would not stop the test
                // itself.
                if (!answer || answer->status != 200) {
                    ++failures;
                    return;
                }
                // The lock is taken after the answer has been read, so it covers only the shared
                // vector and the requests themselves still overlap.
                std::lock_guard lock(mu);
                seen.push_back(testsupport::SuccessValue(answer->body));
            }
        });
    }
    for (auto& t : clients) t.join();
    ASSERT_EQ(failures.load(), 0);
    // The order of arrival means nothing across threads. Once sorted, a value given twice or left
    // out shows up as a difference from 1, 2, ... 200.
    std::sort(seen.begin(), seen.end());
    std::vector<long long> expected(kClients * kPerClient);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<long long>(i) + 1;
    EXPECT_EQ(seen, expected);
    // The answers alone would not show an increment that no client was told about; the stored
    // total does, as it must be exactly 200.
    const auto total = HttpGet(service.port(), "/v1/second");
    ASSERT_TRUE(total);
    EXPECT_EQ(total->body, testsupport::SuccessBody(kClients * kPerClient));
}

// The d, s and m sent in the query, form, JSON and cookie share their names with fields of the
// envelope, yet each request must add exactly one and answer the plain success body.
TEST_P(EventApi, RequestInputChangesNothingOnceAnActionRuns) {
    Service service(conf(redis.address()));
    // The last two carry a _method override. Both "post" in lower case and "GET" leave the request
    // a contribution that is counted like the others.
    const std::string requests[] = {
        "POST /v1/contribution?d=99&s=7 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 9\r\nCookie: d=5\r\nX-Anything: 1\r\nConnection: close\r\n\r\nd=5&m=abc",
        "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
        "Connection: close\r\n\r\n{\"d\":50}",
        "POST /v1/contribution?_method=post HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "POST /v1/contribution?_method=GET HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
    };
    long long expected = 0;
    for (const auto& raw : requests) {
        SCOPED_TRACE(raw);
        const auto answer = testsupport::HttpExchange(service.port(), raw);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        // The answers must be 1, 2, 3 and 4 in turn; a value such as d=99 taken from the input
        // would break the sequence.
        EXPECT_EQ(answer->body, testsupport::SuccessBody(++expected));
    }
    // "%zz" is not a valid percent escape, and the read must still answer 4.
    const auto read = HttpGet(service.port(), "/v1/second?d=1&x=%zz");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, testsupport::SuccessBody(expected));
}

TEST_P(EventApi, MethodOverrideToPutOrDeleteAnswers405AndLeavesTheCounter) {
    Service service(conf(redis.address()));
    // Sets the counter to a known 1, so that a refused request that still ran an action would be
    // visible in the check at the end.
    const auto first = HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->body, testsupport::SuccessBody(1));
    // PUT and DELETE are each tried in the query string and in a urlencoded body, as the override
    // is honoured from both places.
    const std::string requests[] = {
        "POST /v1/contribution?_method=PUT HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "POST /v1/contribution?_method=DELETE HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 14\r\nConnection: close\r\n\r\n_method=DELETE",
        "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 11\r\nConnection: close\r\n\r\n_method=PUT",
    };
    for (const auto& raw : requests) {
        SCOPED_TRACE(raw);
        const auto answer = testsupport::HttpExchange(service.port(), raw);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 405);
        EXPECT_EQ(answer->body, "Method Not Allowed\n");
        EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer->Header("X-Content-Type-Options"), "nosniff");
    }
    // Asks Redis directly instead of going through the service. The reply is a bulk string: "$1"
    // gives the length, and the "1" after it is the value left by the first contribution.
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$1\r\n1\r\n");
}

TEST_P(EventApi, MethodOverrideInAMultipartBodyWithALargeFilePartStillHolds) {
    Service service(conf(redis.address()));
    // The file part alone is larger than any urlencoded form may be; it must not
    // push the text field out of the form.
    const std::string file(12 * 1024 * 1024, 'x');
    // The override travels in the first part and the 12 MiB file in the second, so the whole body
    // has to be parsed as one form for the 405 to come out.
    const std::string body = "--zz\r\nContent-Disposition: form-data; name=\"_method\"\r\n\r\nDELETE\r\n"
                             "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             file + "\r\n--zz--\r\n";
    const auto answer = testsupport::HttpExchange(
        service.port(), "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
        false, testsupport::kLargeRequestWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 405);
    EXPECT_EQ(answer->body, "Method Not Allowed\n");
    // The integer reply 0 means that the key does not exist. Nothing contributed earlier in this
    // test, so even one INCR would have created it.
    EXPECT_EQ(redis.Command({"EXISTS", "hi:mirevol"}), ":0\r\n");
}

// A real PUT on a known path is answered like an unknown route, with 404 and no body, whereas a
// POST overridden to PUT gets 405 with a text.
TEST_P(EventApi, OtherMethodsOnTheTwoPathsAnswerTheEmpty404) {
    Service service(conf(redis.address()));
    struct Case {
        const char* method;
        const char* path;
    };
    const Case cases[] = {{"POST", "/v1/second"}, {"GET", "/v1/contribution"}, {"HEAD", "/v1/second"},
                          {"OPTIONS", "/v1/contribution"}, {"PUT", "/v1/contribution"},
                          {"DELETE", "/v1/second"}, {"PATCH", "/v1/contribution"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // An answer to HEAD has no body, so the exchange is told about it, and the header check
        // below differs: the other methods get a Content-Length of 0, HEAD gets none.
        const bool head = std::string(c.method) == "HEAD";
        const auto answer = testsupport::HttpExchange(
            service.port(),
            std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            head);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        EXPECT_EQ(answer->body, "");
        if (!head) {
            EXPECT_EQ(answer->Header("Content-Length"), "0");
        } else {
            EXPECT_FALSE(answer->HasHeader("Content-Length"));
        }
    }
    EXPECT_EQ(redis.Command({"EXISTS", "hi:mirevol"}), ":0\r\n");
}

TEST_P(EventApiWithoutRedis, UnreachableRedisAnswersTheDialError) {
    // Stays in scope until the service is gone, so the port is held for the whole test.
    const testsupport::HeldPort held;  // never listening: connecting is refused
    const int closed_port = held.port();
    // The service has to start and serve HTTP although Redis can't be reached; the failure appears
    // only in the answers to requests.
    Service service("appname = qtest\nrunmode = prod\nredisAddress = 127.0.0.1:" + std::to_string(closed_port) +
                    "\nredisDb = 0\n" + pipelining());
    for (const char* path : {"/v1/second", "/v1/contribution"}) {
        SCOPED_TRACE(path);
        const auto answer = std::string(path) == "/v1/second" ? HttpGet(service.port(), path)
                                                                : HttpPost(service.port(), path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        // Both actions give the same text, with the port from the configuration inside it, because
        // the dial fails before either command is sent.
        EXPECT_EQ(answer->body, R"({"s":5,"m":"dial tcp 127.0.0.1:)" + std::to_string(closed_port) +
                                    R"(: connect: connection refused","d":[]})");
    }
}

// The count lives in Redis and not in a process, so 4 clients with 20 contributions each, split
// over two instances, must share one sequence from 1 to 80.
TEST_P(EventApi, TwoInstancesShareTheCounter) {
    Service first(conf(redis.address()));
    Service second(conf(redis.address()));
    std::vector<long long> seen;
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        // The loop changes c while the threads start, so each one takes a copy. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // away.
        clients.emplace_back([&, c] {
            HttpClient client(c % 2 == 0 ? first.port() : second.port());
            for (int i = 0; i < 20; ++i) {
                client.Send("POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
                const auto answer = client.Read();
                std::lock_guard lock(mu);
                // A missing answer is recorded as -1, which sorts to the front and fails the
                // comparison with 1 below.
                seen.push_back(answer ? testsupport::SuccessValue(answer->body) : -1);
            }
        });
    }
    for (auto& t : clients) t.join();
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 80u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<long long>(i) + 1);
    for (const int port : {first.port(), second.port()}) {
        const auto read = HttpGet(port, "/v1/second");
        ASSERT_TRUE(read);
        EXPECT_EQ(read->body, testsupport::SuccessBody(80));
    }
}

// Bool() yields false and true, so each test runs once over the pool and once pipelined. The suite
// without Redis needs its own instantiation, as it is registered under its own name.
INSTANTIATE_TEST_SUITE_P(BothModes, EventApi, ::testing::Bool(), modeName);
INSTANTIATE_TEST_SUITE_P(BothModes, EventApiWithoutRedis, ::testing::Bool(), modeName);

}  // namespace
