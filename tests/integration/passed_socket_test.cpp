// The service binary serving on listening sockets handed to it as a service
// manager hands them (descriptor 3 on, LISTEN_FDS, LISTEN_PID): a restart
// through a socket held outside the process refuses nobody, and a socket
// that fits no listener, or a listener with no socket, stops the start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::Service;

// What a socket unit holds: a socket bound to loopback and listening, kept
// by this process for the test's whole length whoever serves it meanwhile.
struct HeldListener {
    HeldListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        (void)::listen(fd, 64);
        socklen_t length = sizeof address;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldListener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

// In run mode dev the console, where start failures are read, stays on.
Service::Options onSockets(const RedisServer& redis, int http_port, std::vector<int> sockets,
                           std::string_view runmode = "prod") {
    Service::Options options;
    options.conf = testsupport::CounterConf(redis.address(), runmode, "0",
                                            "httpaddr = 127.0.0.1\nhttpport = " + std::to_string(http_port) + "\n");
    options.add_listen = false;
    options.wait_listening = false;
    options.passed_sockets = std::move(sockets);
    return options;
}

TEST(PassedSocket, ARestartThroughAHeldSocketRefusesNobody) {
    RedisServer redis;
    const HeldListener socket;
    {
        Service first(onSockets(redis, socket.port, {socket.fd}));
        const auto answer = testsupport::HttpPost(socket.port, "/v1/contribution");
        ASSERT_TRUE(answer) << first.Stdout();
        EXPECT_EQ(answer->body, testsupport::SuccessBody(1));
        first.process().Signal(SIGTERM);
        ASSERT_EQ(first.process().WaitExit(20s), 0);
    }
    // No process serves now: the connection waits in the held socket's queue
    // and its request is answered by the next one.
    auto meanwhile = std::async(std::launch::async, [&] { return testsupport::HttpPost(socket.port, "/v1/contribution"); });
    ASSERT_EQ(meanwhile.wait_for(200ms), std::future_status::timeout) << "answered with nobody serving";
    Service second(onSockets(redis, socket.port, {socket.fd}));
    const auto answer = meanwhile.get();
    ASSERT_TRUE(answer) << second.Stdout();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, testsupport::SuccessBody(2));
}

TEST(PassedSocket, ASocketAndAListenerThatDoNotMatchStopTheStart) {
    RedisServer redis;
    const HeldListener http;
    const HeldListener other;
    const int not_listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string loopback = "127.0.0.1:";
    struct Case {
        const char* what;
        int http_port;
        std::vector<int> sockets;
        std::string line;
    } const cases[] = {
        {"the listener's address has no socket", other.port, {http.fd},
         "listen:  listen tcp " + loopback + std::to_string(other.port) + ": no passed socket is bound to this address"},
        {"a socket no listener takes", http.port, {http.fd, other.fd},
         "listen:  passed socket 4 (" + loopback + std::to_string(other.port) + ") matches no listener"},
        {"a descriptor that is no listening socket", http.port, {http.fd, not_listening},
         "listen:  passed socket 4 is not a listening TCP socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Service service(onSockets(redis, c.http_port, c.sockets, "dev"));
        EXPECT_EQ(service.process().WaitExit(20s), 1);
        EXPECT_NE(service.Stdout().find(c.line), std::string::npos) << service.Stdout();
    }
    ::close(not_listening);
}

}  // namespace
