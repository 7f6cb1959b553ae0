// The HTTP server in-process on loopback sockets, with a probe handler in
// place of dispatch: framing of answers, keep-alive and pipelining, the
// refusals of malformed and ambiguous requests, body caps, time-outs,
// listen addresses and the orderly stop.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/shared_outcome.hpp"
#include "logging/logger.hpp"
#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"
#include "web/http/memory_budget.hpp"
#include "web/http/quiet_holders.hpp"
#include "web/server.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::RawConnection;

std::atomic<int> g_handled{0};

// Evictions decided while the test holds them back, to be carried out once
// their clients have spoken again.
std::mutex g_evictions_mutex;
std::vector<std::function<void()>> g_held_evictions;

void holdEviction(std::function<void()> carry_out) {
    const std::lock_guard lock(g_evictions_mutex);
    g_held_evictions.push_back(std::move(carry_out));
}

std::size_t heldEvictions() {
    const std::lock_guard lock(g_evictions_mutex);
    return g_held_evictions.size();
}

// Each goes to its connection's thread as an eviction does.
void releaseEvictions() {
    std::vector<std::function<void()>> released;
    {
        const std::lock_guard lock(g_evictions_mutex);
        released.swap(g_held_evictions);
    }
    for (const std::function<void()>& carry_out : released) carry_out();
}

// What "/held" waits for before it answers (at most 20 s): the test lets it go.
std::mutex g_release_mutex;
std::shared_ptr<base::SharedOutcome<bool>> g_release = std::make_shared<base::SharedOutcome<bool>>();

std::shared_ptr<base::SharedOutcome<bool>> currentRelease() {
    const std::lock_guard lock(g_release_mutex);
    return g_release;
}

// More than loopback socket buffers hold, so writing it waits on the client.
constexpr std::size_t kBigAnswer = 64 * 1024 * 1024;

// Answers by path; "/echo" describes the request it saw.
boost::asio::awaitable<web::HandlerEnd> probe(web::Context& ctx) {
    ++g_handled;
    const web::Request& request = ctx.request;
    web::ResponseWriter& response = ctx.response;
    if (request.path == "/echo" || request.path.starts_with("/echo/")) {
        response.Write("method=" + request.method + " path=" + request.path + " query=" + request.raw_query +
                       " host=" + request.host + " body=" + request.body +
                       " truncated=" + (request.body_truncated ? "yes" : "no") + " remote=" + request.remote_addr);
    } else if (request.path == "/held") {
        (void)co_await currentRelease()->WaitFor(20s);
        response.Write("held done");
    } else if (request.path == "/slow") {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(700ms);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        response.Write("slow done");
    } else if (request.path == "/counted") {
        // Its effect is under way, as an increment's round trip would be,
        // when the evictions held back arrive on this connection's thread.
        releaseEvictions();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(50ms);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        response.Write("counted " + std::to_string(request.body.size()));
    } else if (request.path == "/inject") {
        response.SetHeader("X-Probe", std::string("a\r\nInjected: 1\0b", 17));
        response.SetHeader("X-Probe-Long", "clean first word, then\r\nX-Late: 1 and so on\nend");
        response.SetHeader("Bad Name", "x");
        response.Write("ok");
    } else if (request.path == "/typed") {
        response.SetHeader("Content-Type", "application/json");
        response.SetHeader("Content-Length", "999");
        response.SetHeader("Transfer-Encoding", "chunked");
        response.Write("{}");
    } else if (request.path == "/spelled") {
        // The headers whose handling the server takes over, under the
        // spelling the query names, among names that only look like them.
        const auto spell = [&request](std::string name) {
            for (char& c : name) {
                if (request.raw_query == "lower") c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (request.raw_query == "upper") c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            return name;
        };
        response.SetHeader(spell("Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
        response.SetHeader(spell("Content-Type"), "application/json");
        response.SetHeader(spell("Content-Typo"), "kept");
        response.SetHeader(spell("Content-Length"), "999");
        response.SetHeader(spell("Transfer-Encoding"), "chunked");
        response.SetHeader(spell("Keep-Alive"), "timeout=5");
        response.SetHeader(spell("Keep-Alike"), "kept");
        response.SetHeader(spell("Connection"), "Close");
        response.Write("{}");
    } else if (request.path == "/close") {
        response.SetHeader("Connection", "close");
        response.Write("bye");
    } else if (request.path == "/204") {
        response.WriteStatus(204);
        response.Write("ignored");
    } else if (request.path == "/big") {
        response.Write(std::string(kBigAnswer, 'b'));
    } else if (request.path == "/drop") {
        co_return web::HandlerEnd::kCloseWithoutAnswer;
    } else if (request.path == "/length") {
        response.SetHeader("Content-Length", "42");
        response.WriteStatus(200);
    } else {
        response.WriteStatus(404);
    }
    co_return web::HandlerEnd::kAnswer;
}

// A server on its own threads for the length of one test.
class RunningServer {
public:
    explicit RunningServer(web::ServerOptions options) {
        options.handler = &probe;
        options.handle_signals = false;
        options.threads = 2;
        auto opened = web::HttpServer::Open(std::move(options));
        if (!opened.ok()) {
            ADD_FAILURE() << opened.error().text;
            return;
        }
        server_.reset(opened.value());
        thread_ = std::thread([this] { served_ = server_->Serve(); });
    }
    ~RunningServer() { (void)Stop(); }

    base::Status Stop() {
        if (thread_.joinable()) {
            server_->Stop();
            thread_.join();
        }
        return served_;
    }
    int port() const { return server_ ? server_->port() : 0; }

private:
    std::unique_ptr<web::HttpServer> server_;
    std::thread thread_;
    base::Status served_;
};

web::ServerOptions loopback() {
    web::ServerOptions options;
    options.address = "127.0.0.1:0";
    return options;
}

class ServerTest : public ::testing::Test {
protected:
    RunningServer server{loopback()};
};

TEST_F(ServerTest, FramesEveryAnswerWithDateTypeAndLength) {
    HttpClient client(server.port());
    ASSERT_TRUE(client.Send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->version, "HTTP/1.1");
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->reason, "Not Found");
    EXPECT_EQ(answer->Header("Content-Length"), "0");
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    const std::string date = answer->Header("Date");
    ASSERT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(3, 2), ", ");
    EXPECT_EQ(date.substr(25), " GMT");
    EXPECT_FALSE(answer->HasHeader("Connection"));
    EXPECT_EQ(answer->body, "");
}

TEST_F(ServerTest, HeadAnswersCarryNoBodyAndNoComputedLength) {
    HttpClient client(server.port());
    ASSERT_TRUE(client.Send("HEAD /nothing HTTP/1.1\r\nHost: a\r\n\r\nHEAD /length HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto first = client.Read(true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 404);
    EXPECT_FALSE(first->HasHeader("Content-Length"));
    EXPECT_EQ(first->Header("Content-Type"), "text/plain; charset=utf-8");
    const auto second = client.Read(true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->Header("Content-Length"), "42");
    EXPECT_EQ(second->body, "");
    // Nothing more on the wire: the next answer starts right after.
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto third = client.Read();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 200);
    EXPECT_TRUE(third->body.starts_with("method=GET path=/echo")) << third->body;
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    HttpClient client(server.port());
    std::string batch;
    for (int i = 0; i < 5; ++i) batch += "GET /echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    batch += "GET /slow HTTP/1.1\r\nHost: a\r\n\r\nGET /echo/last HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(client.Send(batch));
    for (int i = 0; i < 5; ++i) {
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->body.starts_with("method=GET path=/echo/" + std::to_string(i) + " ")) << answer->body;
    }
    const auto slow = client.Read();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "slow done");
    const auto last = client.Read();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->body.starts_with("method=GET path=/echo/last ")) << last->body;
}

TEST_F(ServerTest, KeepAliveFollowsTheProtocolVersionAndConnectionHeader) {
    struct Case {
        std::string_view request;
        std::string_view connection;  // expected Connection header of the answer
        bool closes;
    };
    const Case cases[] = {
        {"GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", "", false},
        {"GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", true},
        {"GET /echo HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Close\r\n\r\n", "close", true},
        {"GET /echo HTTP/1.0\r\n\r\n", "close", true},
        {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
        {"GET /close HTTP/1.1\r\nHost: a\r\n\r\n", "close", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        HttpClient client(server.port());
        ASSERT_TRUE(client.Send(c.request));
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->Header("Connection"), c.connection);
        EXPECT_EQ(answer->HeaderCount("Connection"), c.connection.empty() ? 0u : 1u);
        EXPECT_EQ(answer->version, c.request.find("HTTP/1.0") != std::string_view::npos ? "HTTP/1.0" : "HTTP/1.1");
        if (c.closes) {
            EXPECT_TRUE(client.WaitClosed());
        } else {
            ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
            const auto again = client.Read();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, 200);
        }
    }
}

TEST_F(ServerTest, OptionsStarIsAnsweredWithoutTheHandler) {
    const int before = g_handled.load();
    HttpClient client(server.port());
    ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->Header("Content-Length"), "0");
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(g_handled.load(), before);
}

TEST_F(ServerTest, AbsoluteFormTargetsAreRoutedByTheirPath) {
    HttpClient client(server.port());
    ASSERT_TRUE(client.Send("GET http://example.com:81/echo/%41?x=1 HTTP/1.1\r\nHost: other\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->body.starts_with("method=GET path=/echo/A query=x=1 host=example.com:81 body= truncated=no "
                                         "remote=127.0.0.1:"))
        << answer->body;
}

TEST_F(ServerTest, MethodIsPassedOnAsReceived) {
    HttpClient client(server.port());
    ASSERT_TRUE(client.Send("get /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->body.starts_with("method=get path=/echo ")) << answer->body;
}

TEST_F(ServerTest, HeaderValuesNeverBreakTheHeaderBlock) {
    HttpClient client(server.port());
    ASSERT_TRUE(client.Send("GET /inject HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header("X-Probe"), "a  Injected: 1 b");
    EXPECT_FALSE(answer->HasHeader("Injected"));
    EXPECT_EQ(answer->Header("X-Probe-Long"), "clean first word, then  X-Late: 1 and so on end");
    EXPECT_FALSE(answer->HasHeader("X-Late"));
    EXPECT_FALSE(answer->HasHeader("Bad Name"));
    EXPECT_EQ(answer->raw.find('\0'), std::string::npos);
    EXPECT_EQ(answer->body, "ok");
}

TEST_F(ServerTest, TheServerOwnsFraming) {
    HttpClient client(server.port());
    ASSERT_TRUE(client.Send("GET /typed HTTP/1.1\r\nHost: a\r\n\r\nGET /204 HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto typed = client.Read();
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->Header("Content-Type"), "application/json");
    EXPECT_EQ(typed->Header("Content-Length"), "2");
    EXPECT_EQ(typed->HeaderCount("Content-Length"), 1u);
    EXPECT_FALSE(typed->HasHeader("Transfer-Encoding"));
    EXPECT_EQ(typed->body, "{}");
    const auto empty = client.Read(true);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_FALSE(empty->HasHeader("Content-Length"));
    EXPECT_FALSE(empty->HasHeader("Content-Type"));
}

TEST_F(ServerTest, HeaderNamesTheServerHandlesMatchInAnyCase) {
    struct Case {
        std::string_view spelling;
        std::string_view date, type, typo, alike;  // the names expected in the answer
    };
    const Case cases[] = {
        {"", "Date", "Content-Type", "Content-Typo", "Keep-Alike"},
        {"lower", "date", "content-type", "content-typo", "keep-alike"},
        {"upper", "DATE", "CONTENT-TYPE", "CONTENT-TYPO", "KEEP-ALIKE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spelling);
        RawConnection raw("127.0.0.1", server.port());
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.Send("GET /spelled?" + std::string(c.spelling) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_TRUE(raw.WaitClosed());
        EXPECT_EQ(raw.received(), "HTTP/1.1 200 OK\r\n" + std::string(c.date) + ": Mon, 01 Jan 2024 00:00:00 GMT\r\n" +
                                      std::string(c.type) + ": application/json\r\n" + std::string(c.typo) +
                                      ": kept\r\n" + std::string(c.alike) +
                                      ": kept\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    }
}

TEST_F(ServerTest, ChunkedAndContinuedBodiesAreReadWhateverTheNamesCase) {
    // Host, Content-Length, Expect and Transfer-Encoding are picked out of
    // the header block by name, which matches in any case.
    struct Spelling {
        std::string_view host;
        std::string_view length;
        std::string_view expect;
        std::string_view transfer_encoding;
    };
    const Spelling spellings[] = {
        {"Host: Named", "Content-Length: 5", "Expect: 100-continue", "Transfer-Encoding: chunked"},
        {"hOST: Named", "content-LENGTH: 5", "EXPECT: 100-Continue", "transfer-encoding: GZIP, Chunked"},
    };
    for (const Spelling& s : spellings) {
        SCOPED_TRACE(s.host);
        RawConnection raw("127.0.0.1", server.port());
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.Send("POST /echo HTTP/1.1\r\n" + std::string(s.host) + "\r\n" + std::string(s.length) +
                             "\r\n" + std::string(s.expect) + "\r\n\r\n"));
        ASSERT_TRUE(raw.ReadUntil("\r\n\r\n"));
        EXPECT_EQ(raw.received(), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(raw.Send("hello"));
        ASSERT_TRUE(raw.ReadUntil("body=hello truncated=no"));
        EXPECT_NE(raw.received().find("method=POST path=/echo query= host=Named body=hello "), std::string::npos)
            << raw.received();

        HttpClient client(server.port());
        ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\n" + std::string(s.host) + "\r\n" +
                                std::string(s.transfer_encoding) + "\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"));
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->body.find(" body=abcde truncated=no "), std::string::npos) << answer->body;
    }
}

TEST_F(ServerTest, MalformedAndAmbiguousRequestsAreRefusedAndClosed) {
    struct Case {
        std::string_view name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"transfer-encoding in 1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"last coding not chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked not last", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"chunked twice", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"both framings", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"framings reversed", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
        {"two lengths", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
        {"length list", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\nhello!", 400},
        {"bad length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
        {"lengths in other cases", "POST /echo HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\nCONTENT-LENGTH: 6\r\n\r\nhello!", 400},
        {"framings in other cases", "POST /echo HTTP/1.1\r\nHost: a\r\ntransfer-ENCODING: chunked\r\ncontent-length: 5\r\n\r\n0\r\n\r\n", 400},
        {"codings in other cases", "POST /echo HTTP/1.1\r\nHost: a\r\nTRANSFER-ENCODING: CHUNKED\r\ntransfer-encoding: Chunked\r\n\r\n0\r\n\r\n", 400},
        {"hosts in other cases", "GET /echo HTTP/1.1\r\nhost: a\r\nHOST: b\r\n\r\n", 400},
        {"relative target", "GET echo HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"authority target", "GET example.com:80 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"no host", "GET /echo HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"garbage", "HELLO\r\n\r\n", 400},
        {"version 2", "GET /echo HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        {"space in name", "GET /echo HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400},
        {"bad chunk", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"huge header", "GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = g_handled.load();
        RawConnection raw("127.0.0.1", server.port());
        ASSERT_TRUE(raw.connected());
        raw.Send(c.request);
        EXPECT_TRUE(raw.WaitClosed());
        const std::string reason = c.status == 400 ? "Bad Request" : "Request Header Fields Too Large";
        const std::string status_line = "HTTP/1.1 " + std::to_string(c.status) + " " + reason + "\r\n";
        EXPECT_TRUE(raw.received().starts_with(status_line)) << raw.received();
        EXPECT_NE(raw.received().find("\r\nConnection: close\r\n"), std::string::npos) << raw.received();
        EXPECT_TRUE(raw.received().ends_with("\r\n\r\n" + std::to_string(c.status) + " " + reason)) << raw.received();
        EXPECT_EQ(g_handled.load(), before);
    }
}

TEST_F(ServerTest, UnambiguousVariantsAreAccepted) {
    const std::string cases[] = {
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
        "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "GET /echo HTTP/1.0\r\n\r\n",
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request);
        HttpClient client(server.port());
        ASSERT_TRUE(client.Send(request));
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
}

TEST_F(ServerTest, HandlerThatGivesUpClosesWithoutAnswer) {
    RawConnection raw("127.0.0.1", server.port());
    ASSERT_TRUE(raw.Send("GET /drop HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(raw.WaitClosed());
    EXPECT_EQ(raw.received(), "");
}

TEST(Server, BodiesBeyondTheCapAreReadButNotKept) {
    web::ServerOptions options = loopback();
    options.body_cap = 8;
    RunningServer server(options);
    HttpClient client(server.port());
    const std::string body(100000, 'z');
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + body +
                            "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\nPOST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"));
    const auto first = client.Read();
    ASSERT_TRUE(first);
    EXPECT_NE(first->body.find(" body=zzzzzzzz truncated=yes "), std::string::npos) << first->body;
    const auto second = client.Read();
    ASSERT_TRUE(second);
    EXPECT_NE(second->body.find(" body=abcdefgh truncated=yes "), std::string::npos) << second->body;
    const auto third = client.Read();
    ASSERT_TRUE(third);
    EXPECT_NE(third->body.find(" body=xyz truncated=no "), std::string::npos) << third->body;
}

TEST(Server, TimeOutCutsIdleAndSlowConnections) {
    web::ServerOptions options = loopback();
    options.timeout_seconds = 1;
    RunningServer server(options);
    // Without a time-out nothing is cut: a connection opened before the
    // cuts below, and idle all through them, still answers after them.
    RunningServer patient(loopback());
    HttpClient waiting(patient.port());
    const auto waiting_since = std::chrono::steady_clock::now();

    HttpClient idle(server.port());
    ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(idle.Read());
    EXPECT_TRUE(idle.WaitClosed(15s));

    RawConnection slow("127.0.0.1", server.port());
    ASSERT_TRUE(slow.Send("GET /echo HTTP/1.1\r\nHo"));
    EXPECT_TRUE(slow.WaitClosed(15s));
    EXPECT_EQ(slow.received(), "");

    // Two cuts a time-out each after their last bytes.
    EXPECT_GE(std::chrono::steady_clock::now() - waiting_since, 2s);
    ASSERT_TRUE(waiting.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto answer = waiting.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST(Server, TimeOutCutsAnAnswerTheClientDoesNotRead) {
    web::ServerOptions options = loopback();
    options.timeout_seconds = 1;
#if defined(__SANITIZE_THREAD__)
    // The write deadline counts from the end of the request, so building the
    // big answer uses it up too; under the thread sanitizer that alone takes
    // seconds, and with the deadline gone nothing at all would be written.
    options.timeout_seconds = 10;
#elif defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer on a machine busy with the rest of the
    // suite, building it has been seen to take most of a second.
    options.timeout_seconds = 3;
#endif
    RunningServer server(options);
    RawConnection stalled("127.0.0.1", server.port());
    ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The client reads nothing until the server has given up on the answer
    // and closed its end (its socket no longer established; what it still
    // holds goes out after), so only what the socket buffers held arrives.
    const auto server_end = [&] {
        for (const testsupport::TcpSocket& socket : testsupport::TcpSockets()) {
            if (socket.local_port == server.port() && socket.remote_port == stalled.local_port()) return socket.state;
        }
        return 0;
    };
    ASSERT_NE(server_end(), 0) << "the server's end of the connection is not listed";
    EXPECT_TRUE(testsupport::WaitFor([&] { return server_end() != testsupport::kTcpEstablished; }, 60s));
    EXPECT_TRUE(stalled.WaitClosed(15s));
    EXPECT_GT(stalled.received().size(), 0u);
    EXPECT_LT(stalled.received().size(), kBigAnswer);
}

TEST(Server, StopLetsRequestsInProgressFinish) {
    RunningServer server(loopback());
    HttpClient client(server.port());
    const int before = g_handled.load();
    ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The request is in progress once its handler runs; the handler then
    // waits far longer than stopping takes to begin.
    ASSERT_TRUE(testsupport::WaitFor([before] { return g_handled.load() > before; }));
    const base::Status stopped = server.Stop();
    EXPECT_TRUE(stopped.ok());
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "slow done");
    EXPECT_EQ(answer->Header("Connection"), "close");
    HttpClient late(server.port());
    EXPECT_FALSE(late.connected());
}

// A stop closes the connections waiting for a new request at once, not at
// the end of the drain, and answers (then closes) a request that had begun
// to arrive, for as long as a request in progress keeps the drain open: a
// request sent whole is never dropped, and one never sent, on a connection
// the client sees closed before any byte of an answer, is safe to send to
// the next server.
TEST(Server, StopClosesIdleConnectionsAndAnswersRequestsAlreadyBegun) {
    RunningServer server(loopback());
    HttpClient idle(server.port());
    ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(idle.Read());
    HttpClient begun(server.port());
    ASSERT_TRUE(begun.Send("GET /echo/begun HTTP/1.1\r\nHo"));
    HttpClient held(server.port());
    const int before = g_handled.load();
    ASSERT_TRUE(held.Send("GET /held HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(testsupport::WaitFor([before] { return g_handled.load() > before; }));

    std::thread stopper([&server] { (void)server.Stop(); });
    // Closed while the held request still keeps the drain open.
    EXPECT_TRUE(idle.WaitClosed(10s));
    ASSERT_TRUE(begun.Send("st: a\r\n\r\n"));
    const auto late = begun.Read();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
    EXPECT_TRUE(late->body.starts_with("method=GET path=/echo/begun ")) << late->body;
    EXPECT_EQ(late->Header("Connection"), "close");

    currentRelease()->Set(true);
    const auto answer = held.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "held done");
    EXPECT_EQ(answer->Header("Connection"), "close");
    stopper.join();
    {
        const std::lock_guard lock(g_release_mutex);
        g_release = std::make_shared<base::SharedOutcome<bool>>();
    }
}

// A quiet client holding budgeted bytes is chosen for eviction when another
// request finds no room; before the close reaches its thread, the client
// sends the rest of its request, which is read and acted on. The eviction,
// decided before the client spoke again, must not cut that request's answer.
TEST(Server, AnEvictionDecidedBeforeTheClientSpokeAgainLeavesItsRequestAnswered) {
    const std::size_t saved_budget = web::RequestMemoryBudget();
    web::SetRequestMemoryBudget(4096);
    web::SetEvictionCarrierForTests(&holdEviction);
    {
        RunningServer server(loopback());
        HttpClient quiet(server.port());
        // The declared body takes its share of the budget at once, and the
        // connection waits for the body holding it.
        ASSERT_TRUE(quiet.Send("POST /counted HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n"));
        // Others are refused for want of room until the quiet one has been
        // silent long enough to be evicted for them.
        std::optional<HttpResponse> refused;
        ASSERT_TRUE(testsupport::WaitFor([&] {
            refused = testsupport::HttpExchange(server.port(),
                                                "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4000\r\n\r\n");
            return heldEvictions() > 0;
        }));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(heldEvictions(), 1u);
        ASSERT_TRUE(quiet.Send(std::string(1000, 'x')));
        const auto answer = quiet.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "counted 1000");
        EXPECT_EQ(heldEvictions(), 0u);
    }
    web::SetEvictionCarrierForTests(nullptr);
    web::SetRequestMemoryBudget(saved_budget);
}

TEST(Server, AcceptingResumesAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's own checks open descriptors, and fail when there are
    // none; the thread sanitizer needs none, so the test runs under it.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    RunningServer server(loopback());
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit tight = original;
    tight.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Use up every descriptor but one, which the client takes: the server
    // then has none left to accept the connection with.
    std::vector<int> fillers;
    for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    // The server reports the accept that failed for want of a descriptor
    // (nothing else logs here); only after that do descriptors come back.
    const std::uint64_t logged = logging::Log().Figures().written;
    auto client = std::make_unique<HttpClient>(server.port());
    const bool refused_for_want =
        testsupport::WaitFor([logged] { return logging::Log().Figures().written > logged; }, 60s);
    for (const int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_TRUE(refused_for_want) << "the server never ran out of descriptors";
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto answer = client->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// ---- listen addresses ------------------------------------------------------------

TEST(ServerOpen, TakenPortNamesTheAddress) {
    RunningServer first(loopback());
    web::ServerOptions options;
    options.address = "127.0.0.1:" + std::to_string(first.port());
    const auto opened = web::HttpServer::Open(options);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, "listen tcp " + options.address + ": bind: Address already in use");
}

TEST(ServerOpen, AllInterfacesServeBothFamiliesUnlessIpv4Only) {
    if (!testsupport::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
    for (const bool v4_only : {false, true}) {
        SCOPED_TRACE(v4_only);
        web::ServerOptions options;
        options.address = ":0";
        options.ipv4_only = v4_only;
        RunningServer server(options);
        RawConnection v4("127.0.0.1", server.port());
        EXPECT_TRUE(v4.connected());
        RawConnection v6("::1", server.port());
        EXPECT_EQ(v6.connected(), !v4_only);
        if (v6.connected()) {
            ASSERT_TRUE(v6.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
            EXPECT_TRUE(v6.ReadUntil("remote=[::1]:"));
        }
        // An IPv4 client on the dual-stack socket is shown as plain IPv4.
        ASSERT_TRUE(v4.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_TRUE(v4.ReadUntil("remote=127.0.0.1:"));
    }
}

TEST(ServerOpen, BracketedIpv6AndHostNamesOpen) {
    if (testsupport::Ipv6LoopbackAvailable()) {
        web::ServerOptions options;
        options.address = "[::1]:0";
        RunningServer server(options);
        RawConnection v6("::1", server.port());
        EXPECT_TRUE(v6.connected());
    }
    web::ServerOptions named;
    named.address = "localhost:0";
    named.ipv4_only = true;
    RunningServer server(named);
    RawConnection v4("127.0.0.1", server.port());
    EXPECT_TRUE(v4.connected());
}

}  // namespace
