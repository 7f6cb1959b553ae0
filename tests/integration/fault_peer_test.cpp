// A Redis peer misbehaving in ways a real server can't, under the service
// binary: one that stops answering, and one that answers garbage or declares
// more than anyone should hold. Clients get a clean 500 with the failure's
// text, and the connection is not used again.
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using models_testing::AfterHandshake;
using models_testing::FakePeer;
using models_testing::PeerThread;
using testsupport::HttpPost;
using testsupport::Service;

TEST(FaultPeer, APeerThatStopsAnsweringFailsTheRequestAfterThreeSeconds) {
    PeerThread peer(AfterHandshake({"", FakePeer::Then::kSilent}));
    Service service(testsupport::CounterConf(peer.address(), "prod", "0", "ioThreads = 1\n"));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        const auto answer = HttpPost(service.port(), "/v1/contribution");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        const std::string text = testsupport::ErrorText(answer->body);
        EXPECT_TRUE(text.starts_with("read tcp 127.0.0.1:") && text.ends_with(": i/o timeout")) << answer->body;
        EXPECT_GE(took, 3s);
        EXPECT_LT(took, 6s);
    }
    peer.Stop();
    // The timed-out connection is discarded: the second request dialled anew.
    EXPECT_EQ(peer.received().size(), 2u);
}

TEST(FaultPeer, GarbageAndHugeDeclaredLengthsAnswerACleanError) {
    struct Case {
        std::string_view name;
        std::string reply;
        std::string_view text;  // the start of the error text clients see
    };
    const Case cases[] = {
        {"unknown reply type", "?what\r\n", "protocol error: unknown reply type"},
        {"bulk longer than any reply may be", "$99999999999\r\n", "protocol error: reply too large"},
        {"array with too many elements", "*99999999999\r\n", "protocol error: too many elements"},
        {"bad integer", ":12x\r\n", "protocol error: bad integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerThread peer(AfterHandshake({c.reply}));
        Service service(testsupport::CounterConf(peer.address(), "prod", "0", "ioThreads = 1\n"));
        for (int i = 0; i < 2; ++i) {
            const auto answer = HttpPost(service.port(), "/v1/contribution");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 500);
            EXPECT_TRUE(testsupport::ErrorText(answer->body).starts_with(c.text)) << answer->body;
        }
        peer.Stop();
        // A broken reply discards its connection: each request dialled anew.
        EXPECT_EQ(peer.received().size(), 2u);
    }
}

}  // namespace
