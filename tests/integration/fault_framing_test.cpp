// Hostile framing against the service binary and a private redis-server: a
// request whose body could be read two ways is refused, and a contribution
// smuggled behind it in the same write never runs; a pipeline ends exactly at
// the request that asks to close.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::RedisServer;
using testsupport::Service;

// Complete and valid by itself: if the server took it for a request of its own, the counter would
// come into being.
constexpr std::string_view kContribution = "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

// The search resumes one character after each match, so overlapping matches count as well; the
// status-line prefixes searched for here can't overlap.
std::size_t countOf(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(FaultFraming, AContributionSmuggledBehindAnAmbiguousRequestNeverRuns) {
    // One store serves all the cases, so the single EXISTS at the end covers every one of them.
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address()));
    struct Case {
        std::string_view name;
        std::string_view head;  // the ambiguous request, body included
    };
    // In the first two, the body "0\r\n\r\n" is 5 bytes and also a complete chunked body, so both
    // readings end at the same place and the request must still be refused. With two lengths they
    // part: 0 makes the following bytes a new request, 61 makes them a body.
    const Case cases[] = {
        {"length then coding",
         "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"coding then length",
         "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
        {"chunked not last", "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"},
        {"chunked in 1.0", "POST /v1/contribution HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"two lengths", "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 61\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client("127.0.0.1", service.port());
        // A single write puts the contribution right behind the ambiguous request, before the
        // server can have answered.
        ASSERT_TRUE(client.Send(std::string(c.head) + std::string(kContribution)));
        EXPECT_TRUE(client.WaitClosed(5s));
        EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400 Bad Request\r\n")) << client.received();
        // One status line in all: the refusal, with no second answer for the contribution behind
        // it.
        EXPECT_EQ(countOf(client.received(), "HTTP/1.1 "), 1u) << client.received();
    }
    // Not one contribution reached the store.
    EXPECT_EQ(redis.Command({"EXISTS", "hi:mirevol"}), ":0\r\n");
}

TEST(FaultFraming, APipelineEndsAtTheRequestThatAsksToClose) {
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address()));
    std::string pipeline;
    for (int i = 1; i <= 100; ++i) {
        // Only the 50th request asks to close; the 50 after it are sent as well and must be
        // neither answered nor counted.
        pipeline += i == 50 ? "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                            : std::string(kContribution);
    }
    RawConnection client("127.0.0.1", service.port());
    ASSERT_TRUE(client.Send(pipeline));
    ASSERT_TRUE(client.WaitClosed(10s));
    // Exactly fifty answers, in order: the values 1 to 50.
    std::string expected;
    for (int i = 1; i <= 50; ++i) expected += R"({"s":1,"m":"success","d":)" + std::to_string(i) + "}";
    std::string bodies;
    const std::string& received = client.received();
    // A body runs from the blank line after its headers to the next status line, or to the end for
    // the last answer. This works because the JSON bodies contain neither marker.
    for (std::size_t at = received.find("\r\n\r\n"); at != std::string::npos; at = received.find("\r\n\r\n", at + 4)) {
        const std::size_t end = received.find("HTTP/1.1 ", at + 4);
        bodies += received.substr(at + 4, (end == std::string::npos ? received.size() : end) - (at + 4));
    }
    EXPECT_EQ(countOf(received, "HTTP/1.1 200 OK\r\n"), 50u);
    EXPECT_EQ(bodies, expected);
    // The store agrees with the answers: a two-byte bulk string, "50", so no request after the
    // closing one ran unanswered.
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$2\r\n50\r\n");
}

}  // namespace
