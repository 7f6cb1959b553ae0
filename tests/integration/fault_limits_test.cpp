// Hostile sizes against the service binary and a private redis-server: head
// blocks past the limit are refused at once, an endless body ends with the
// time-out, and bodies or heads past the request memory budget are refused
// (503, Retry-After) without touching the counter while everything else is
// served; clients that hold some of the budget and send nothing make room.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawConnection;
using testsupport::RedisServer;
using testsupport::Service;

constexpr std::string_view kCounterKey = "hi:mirevol";
constexpr std::size_t kMiB = 1024 * 1024;

std::string postHead(std::size_t length, std::string_view extra = "") {
    return "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(extra) + "\r\n";
}

// The counter starts here, so an untouched one still reads it.
constexpr long long kStart = 40;

void presetCounter(const RedisServer& redis) {
    ASSERT_EQ(redis.Command({"SET", std::string(kCounterKey), std::to_string(kStart)}), "+OK\r\n");
}

// The service still answers, and the counter holds `value`.
void expectServing(int port, long long value = kStart) {
    const auto answer = testsupport::HttpGet(port, "/v1/second");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, testsupport::SuccessBody(value));
}

TEST(FaultLimits, HeadBlocksPastTheLimitAreRefusedAtOnce) {
    RedisServer redis;
    presetCounter(redis);
    Service service(testsupport::CounterConf(redis.address()));
    std::string tiny_headers;
    for (int i = 0; i < 10000; ++i) tiny_headers += "X-" + std::to_string(i % 10) + ": v\r\n";
    struct Case {
        std::string_view name;
        std::string request;
    };
    const Case cases[] = {
        {"a 100 KiB header", postHead(0, "X-Big: " + std::string(100 * 1024, 'h') + "\r\n")},
        {"10,000 tiny headers", postHead(0, tiny_headers)},
        {"a 64 KiB request line", "POST /v1/contribution?" + std::string(64 * 1024, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client("127.0.0.1", service.port());
        const auto started = Clock::now();
        ASSERT_TRUE(client.Send(c.request));
        EXPECT_TRUE(client.WaitClosed(5s));
        // Well within a second on a plain build; the bound leaves room for
        // the sanitizers on a loaded machine.
        EXPECT_LT(Clock::now() - started, 3s);
        EXPECT_TRUE(client.received().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
            << client.received().substr(0, 200);
        expectServing(service.port());
    }
}

TEST(FaultLimits, AnEndlessChunkedBodyEndsWithTheTimeOut) {
    RedisServer redis;
    presetCounter(redis);
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", "ServerTimeOut = 1\n"));
    RawConnection client("127.0.0.1", service.port());
    ASSERT_TRUE(client.Send("POST /v1/contribution HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    const auto started = Clock::now();
    // Sends until the service hangs up; each chunk is read and dropped past
    // the body cap, so only the time-out can end it.
    while (Clock::now() - started < 10s && client.Send(chunk)) {
    }
    const auto ended = Clock::now() - started;
    EXPECT_GE(ended, 900ms);
    EXPECT_LT(ended, 5s);
    expectServing(service.port());
}

TEST(FaultLimits, BodiesPastTheMemoryBudgetAreRefusedWhileOthersAreServed) {
    RedisServer redis;
    presetCounter(redis);
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", "requestMemoryBudget = 12582912\n"));
    constexpr std::string_view kRefusal =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Retry-After: 5\r\nDate: ";

    // One large body in progress holds 10 of the 12 MiB; the invitation to
    // send it says it was weighed and admitted.
    RawConnection holder("127.0.0.1", service.port());
    ASSERT_TRUE(holder.Send(postHead(10 * kMiB, "Expect: 100-continue\r\n")));
    ASSERT_TRUE(holder.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(holder.Send(std::string(kMiB, 'a')));

    struct Case {
        std::string_view name;
        std::string head;
    };
    const Case refused[] = {
        {"a declared length", postHead(10 * kMiB)},
        // No invitation to send a body that has no room.
        {"a body it waits to be asked for", postHead(4 * kMiB, "Expect: 100-continue\r\n")},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // The head alone is refused: no byte of the body is needed for that.
        RawConnection client("127.0.0.1", service.port());
        ASSERT_TRUE(client.Send(c.head));
        EXPECT_TRUE(client.WaitClosed(5s));
        EXPECT_TRUE(client.received().starts_with(kRefusal)) << client.received();
        EXPECT_TRUE(client.received().ends_with("\r\n\r\n503 Service Unavailable")) << client.received();
    }
    // Everything without a large body goes on being served.
    expectServing(service.port());
    const auto counted = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, testsupport::SuccessBody(kStart + 1));

    // The held body completes and counts; its memory then serves the next one.
    ASSERT_TRUE(holder.Send(std::string(9 * kMiB, 'a')));
    ASSERT_TRUE(holder.ReadUntil(testsupport::SuccessBody(kStart + 2), 60s));
    RawConnection next("127.0.0.1", service.port());
    ASSERT_TRUE(next.Send(postHead(10 * kMiB) + std::string(10 * kMiB, 'a')));
    EXPECT_TRUE(next.ReadUntil(testsupport::SuccessBody(kStart + 3), 60s)) << next.received().substr(0, 200);
    expectServing(service.port(), kStart + 3);
}

// A body that alone needs more than the whole budget can never be read:
// 413 and a closed connection, not an invitation to try again.
TEST(FaultLimits, ABodyLargerThanTheWholeBudgetIsTooLarge) {
    RedisServer redis;
    presetCounter(redis);
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", "requestMemoryBudget = 4194304\n"));
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    struct Case {
        std::string_view name;
        std::string request;
    };
    const Case cases[] = {
        {"a declared length", postHead(6 * kMiB)},
        {"a chunked body that grows past it",
         "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + chunk +
             chunk + chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client("127.0.0.1", service.port());
        (void)client.Send(c.request);  // the service may hang up before it has all of it
        EXPECT_TRUE(client.WaitClosed(10s));
        const std::string& received = client.received();
        EXPECT_TRUE(received.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << received.substr(0, 200);
        EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << received.substr(0, 300);
        EXPECT_EQ(received.find("Retry-After"), std::string::npos) << received.substr(0, 300);
    }
    expectServing(service.port());
}

// Unfinished heads of about 60 KiB: the budget of 256 KiB holds a few; the
// clients whose buffers find no room are refused. Once the holders have been
// silent for a while, a refusal closes as many of them as make room, and a
// retry is served.
TEST(FaultLimits, HeadsBeingReadDrawOnTheBudgetAndTheSilentMakeRoom) {
    RedisServer redis;
    presetCounter(redis);
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", "requestMemoryBudget = 262144\n"));
    std::string padding;
    for (int i = 0; padding.size() < 60 * 1024; ++i) {
        padding += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
    }
    const std::string unfinished = "POST /v1/contribution HTTP/1.1\r\nHost: x\r\n" + padding;
    const auto isRefused = [](const RawConnection& c) {
        return c.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
               c.received().find("\r\nRetry-After: 5\r\n") != std::string::npos;
    };

    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<RawConnection>("127.0.0.1", service.port()));
        ASSERT_TRUE(clients.back()->Send(unfinished));
    }
    const auto closedNow = [&] {
        std::size_t closed = 0;
        for (auto& c : clients) closed += c->WaitClosed(std::chrono::milliseconds(20)) ? 1 : 0;
        return closed;
    };
    ASSERT_TRUE(testsupport::WaitFor([&] { return closedNow() >= 1; }, 10s));
    // Contributions need nothing of the budget and are served meanwhile.
    const auto counted = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, testsupport::SuccessBody(kStart + 1));

    // A holder counts as silent after a second; every refusal is in by then.
    std::this_thread::sleep_for(1200ms);
    closedNow();
    for (auto& c : clients) {
        if (c->closed()) {
            EXPECT_TRUE(isRefused(*c)) << c->received().substr(0, 200);
        }
    }
    std::erase_if(clients, [](auto& c) { return c->closed(); });
    ASSERT_GE(clients.size(), 1u);

    const std::string whole = unfinished + "Content-Length: 0\r\n\r\n";
    bool served = false;
    for (int attempt = 0; attempt < 5 && !served; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::size_t closed_before = closedNow();
        RawConnection next("127.0.0.1", service.port());
        ASSERT_TRUE(next.Send(whole));
        // A refusal closes the connection, which ends the wait.
        if (next.ReadUntil(testsupport::SuccessBody(kStart + 2), 10s)) {
            served = true;
            break;
        }
        EXPECT_TRUE(isRefused(next)) << next.received().substr(0, 200);
        // The refusal closes a silent holder, without an answer.
        EXPECT_TRUE(testsupport::WaitFor([&] { return closedNow() > closed_before; }, 10s));
    }
    EXPECT_TRUE(served);
    for (auto& c : clients) {
        if (c->closed()) {
            EXPECT_EQ(c->received(), "");
        }
    }
    // Only as many as made room.
    EXPECT_LT(closedNow(), clients.size());
}

TEST(FaultLimits, ABodyCopyPastTheMemoryBudgetIsRefused) {
    RedisServer redis;
    presetCounter(redis);
    Service service(testsupport::CounterConf(redis.address(), "prod", "0",
                                             "requestMemoryBudget = 12582912\nCopyRequestBody = true\n"));
    // The 7 MiB body is read within the budget; its copy would pass it.
    RawConnection client("127.0.0.1", service.port());
    ASSERT_TRUE(client.Send(postHead(7 * kMiB) + std::string(7 * kMiB, 'a')));
    EXPECT_TRUE(client.WaitClosed(60s));
    const std::string& received = client.received();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << received.substr(0, 200);
    EXPECT_NE(received.find("\r\nRetry-After: 5\r\n"), std::string::npos) << received.substr(0, 300);
    EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << received.substr(0, 300);
    expectServing(service.port());
    // A body whose copy fits is copied and counted.
    const auto counted = testsupport::HttpPost(service.port(), "/v1/contribution", "a=1",
                                               "application/x-www-form-urlencoded");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, testsupport::SuccessBody(kStart + 1));
}

}  // namespace
