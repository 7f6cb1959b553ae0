// The service binary across restarts. Serving on listening sockets handed to
// it as a service manager hands them (descriptor 3 on, LISTEN_FDS,
// LISTEN_PID): a restart through a socket held outside the process refuses
// nobody, and a socket that fits no listener, or a listener with no socket,
// stops the start. Handing its sockets to a successor on SIGHUP (Graceful):
// clients that send a request again only when its connection closed before
// any byte of an answer lose nothing and count nothing twice, and a
// successor that cannot start leaves the process serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::HttpResponse;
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

struct Tally {
    std::vector<long long> values;  // of the contributions answered 200
    int sent_again = 0;             // requests closed on before any byte of an answer
    std::vector<std::string> failures;
};

// Contributions as careful clients send them: a request is sent again, on a
// new connection, only when its connection closed before any byte of an
// answer came (a request the server never began); a refused connection, a
// cut answer or any status but 200 is a failure.
void contributeUntil(int port, bool keep_alive, const std::atomic<bool>& stop, Tally& tally) {
    const std::string request = std::string("POST /v1/contribution HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n") +
                                (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
    std::unique_ptr<HttpClient> client;
    while (!stop.load()) {
        if (!client) client = std::make_unique<HttpClient>(port);
        if (!client->connected()) {
            tally.failures.push_back("connection refused");
            client.reset();
            continue;
        }
        const std::size_t before = client->bytes_received();
        const std::optional<HttpResponse> answer = client->Send(request) ? client->Read() : std::nullopt;
        if (!answer) {
            if (client->bytes_received() == before) {
                ++tally.sent_again;
            } else {
                tally.failures.push_back("answer cut");
            }
            client.reset();
            continue;
        }
        if (answer->status == 200) {
            tally.values.push_back(testsupport::SuccessValue(answer->body));
        } else {
            tally.failures.push_back(std::to_string(answer->status) + " " + answer->body);
        }
        if (!keep_alive || answer->Header("Connection") == "close") client.reset();
    }
}


// Contributing clients on threads of their own until Finish: half keep their
// connection, half open one per request.
class ClientFleet {
public:
    ClientFleet(int port, int clients) : tallies_(static_cast<std::size_t>(clients)) {
        for (int i = 0; i < clients; ++i) {
            threads_.emplace_back([this, port, i] {
                contributeUntil(port, i % 2 == 0, stop_, tallies_[static_cast<std::size_t>(i)]);
            });
        }
    }
    ~ClientFleet() { Finish(); }
    ClientFleet(const ClientFleet&) = delete;
    ClientFleet& operator=(const ClientFleet&) = delete;

    void Finish() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    // After Finish: no failure at all, every answer a value of its own, and
    // the counter counted each contribution once. Records how many requests
    // were sent again: what clients that never send again would have seen fail.
    void ExpectNothingLost(RedisServer& redis) {
        std::vector<long long> values;
        int sent_again = 0;
        for (const Tally& tally : tallies_) {
            EXPECT_TRUE(tally.failures.empty()) << tally.failures.front();
            values.insert(values.end(), tally.values.begin(), tally.values.end());
            sent_again += tally.sent_again;
        }
        ::testing::Test::RecordProperty("sent_again", sent_again);
        ::testing::Test::RecordProperty("answered", static_cast<int>(values.size()));
        std::sort(values.begin(), values.end());
        EXPECT_EQ(values, testsupport::OneTo(values.size()));
        const std::string count = std::to_string(values.size());
        EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$" + std::to_string(count.size()) + "\r\n" + count + "\r\n");
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<Tally> tallies_;
    std::vector<std::thread> threads_;
};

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

// Restarts under load (stop, exit, start) through a socket held outside the
// process, as a socket unit holds it: nothing refused, nothing failed.
TEST(PassedSocket, RestartsUnderLoadThroughAHeldSocketLoseNothing) {
    RedisServer redis;
    const HeldListener socket;
    ClientFleet clients(socket.port, 6);
    const auto counter = [&redis] {
        const std::string reply = redis.Command({"GET", "hi:mirevol"});
        const std::size_t line = reply.find("\r\n");
        // "$-1": no contribution yet.
        return reply.starts_with("$") && !reply.starts_with("$-") && line != std::string::npos
                   ? std::stoll(reply.substr(line + 2))
                   : 0LL;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const long long before = counter();
        Service service(onSockets(redis, socket.port, {socket.fd}));
        // Stopped only once it serves (before that, SIGTERM still ends a
        // process by its default action), and has served a while.
        ASSERT_TRUE(testsupport::WaitFor([&] { return counter() >= before + 200; }, 30s));
        service.process().Signal(SIGTERM);
        ASSERT_EQ(service.process().WaitExit(20s), 0) << service.Stderr();
    }
    // The last requests queued meanwhile are answered by a last start.
    Service last(onSockets(redis, socket.port, {socket.fd}));
    std::this_thread::sleep_for(300ms);
    clients.Finish();
    clients.ExpectNothingLost(redis);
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


// ---- the hand-over to a successor ------------------------------------------

namespace fs = std::filesystem;

// The processes whose working directory is `dir`: the service, and the
// successors it started, which are not this test's children once their
// predecessor has ended.
std::vector<pid_t> processesIn(const fs::path& dir) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_error;
        if (fs::read_symlink(entry.path() / "cwd", link_error) == dir) pids.push_back(std::stoi(name));
    }
    return pids;
}

// Ended: no longer listed, or a zombie waiting for whoever reaps it.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t paren = line.rfind(')');
    return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

// Whatever still runs in the directory when the test ends is killed, so that
// no successor outlives a failed test.
struct KillLeftOvers {
    ~KillLeftOvers() {
        for (const pid_t pid : processesIn(dir)) ::kill(pid, SIGKILL);
    }
    fs::path dir;
};

TEST(Handover, SighupHandsTheListenersToASuccessorAndNothingFails) {
    RedisServer redis;
    Service first(testsupport::CounterConf(redis.address(), "prod", "0", "Graceful = true\n"));
    const KillLeftOvers left_overs{first.dir()};
    ClientFleet clients(first.port(), 6);

    constexpr int kHandovers = 3;
    pid_t serving = first.process().pid();
    for (int round = 0; round < kHandovers; ++round) {
        SCOPED_TRACE(round);
        // Let every client get requests through before each hand-over.
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(::kill(serving, SIGHUP), 0);
        pid_t successor = -1;
        ASSERT_TRUE(testsupport::WaitFor(
            [&] {
                for (const pid_t pid : processesIn(first.dir())) {
                    if (pid != serving && !ended(pid)) successor = pid;
                }
                return successor > 0 && ended(serving);
            },
            60s))
            << first.Stderr();
        serving = successor;
    }
    std::this_thread::sleep_for(300ms);
    clients.Finish();
    EXPECT_EQ(first.process().WaitExit(10s), 0);
    clients.ExpectNothingLost(redis);

    const std::string err = first.Stderr();
    std::size_t handed = 0;
    for (std::size_t at = err.find("graceful restart: process "); at != std::string::npos;
         at = err.find("graceful restart: process ", at + 1)) {
        ++handed;
    }
    EXPECT_EQ(handed, static_cast<std::size_t>(kHandovers)) << err;

    ::kill(serving, SIGTERM);
    EXPECT_TRUE(testsupport::WaitFor([&] { return ended(serving); }, 20s));
}

TEST(Handover, ASuccessorThatCannotStartLeavesTheProcessServing) {
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", "Graceful = true\n"));
    const KillLeftOvers left_overs{service.dir()};
    const auto first = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, testsupport::SuccessBody(1));

    // The configuration on disk is what the successor reads, and it cannot serve with it.
    const fs::path conf = service.dir() / "conf" / "app.conf";
    testsupport::WriteFile(conf, testsupport::ReadFile(conf) + "EnableHTTP = false\n");
    service.process().Signal(SIGHUP);
    const std::string reason = "EnableHTTP is false and HTTPS is not supported: nothing to serve\n";
    const std::string outcome = "graceful restart: the new process exited with status 1 before serving; serving on\n";
    ASSERT_TRUE(testsupport::WaitFor([&] { return service.Stderr().find(outcome) != std::string::npos; }, 30s))
        << service.Stderr();
    EXPECT_LT(service.Stderr().find(reason), service.Stderr().find(outcome)) << service.Stderr();

    const auto second = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, testsupport::SuccessBody(2));
    EXPECT_TRUE(service.process().Running());
    EXPECT_EQ(processesIn(service.dir()), std::vector<pid_t>{service.process().pid()});
}

// A datagram socket standing in for the service manager's NOTIFY_SOCKET.
struct NotifySocket {
    NotifySocket() {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~NotifySocket() { ::close(fd); }
    // The next message, "" when none comes within the time-out.
    std::string Next(std::chrono::milliseconds timeout = 30s) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
        std::array<char, 512> buffer{};
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : "";
    }
    testsupport::TempDir dir{"quorvane-notify"};
    fs::path path = dir.path() / "notify";
    int fd = -1;
};

// Under a service manager that waits for readiness, the start says it serves,
// and a successor says it is the main process now, so the unit follows it.
TEST(Handover, TheServiceManagerHearsWhenEachProcessServes) {
    RedisServer redis;
    NotifySocket manager;
    Service::Options options;
    options.conf = testsupport::CounterConf(redis.address(), "prod", "0", "Graceful = true\n");
    options.env = {{"NOTIFY_SOCKET", manager.path.string()}};
    Service service(options);
    const KillLeftOvers left_overs{service.dir()};
    EXPECT_EQ(manager.Next(), "READY=1");
    service.process().Signal(SIGHUP);
    const std::string handed = manager.Next();
    EXPECT_EQ(service.process().WaitExit(20s), 0);
    const std::vector<pid_t> left = processesIn(service.dir());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(handed, "MAINPID=" + std::to_string(left.front()) + "\nREADY=1");
    const auto answer = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, testsupport::SuccessBody(1));
}

// Without the setting a hangup keeps its default action, as it always had.
TEST(Handover, WithoutGracefulAHangupEndsTheProcess) {
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address()));
    service.process().Signal(SIGHUP);
    EXPECT_EQ(service.process().WaitExit(20s), 128 + SIGHUP);
}

}  // namespace
