// Long hostile runs against the service binary, for `make soak` (a build
// without sanitizers, so the process's memory figures are its own):
// thousands of clients holding large bodies stay within the request memory
// budget and the memory goes back when they leave; at the descriptor limit
// the server waits without spinning and serves again once descriptors free up.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RedisServer;
using testsupport::Service;

constexpr long kMiB = 1024 * 1024;

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// User plus system CPU time of the process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string rest = stat.substr(stat.rfind(')') + 2);
    std::istringstream fields(rest);
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Raises this process's descriptor limit (the service inherits it).
void raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Root may raise the hard limit as well.
    if (limit.rlim_max < wanted) {
        rlimit raised{wanted, wanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, wanted) << "the hard descriptor limit is too low here";
}

TEST(Soak, ClientsHoldingLargeBodiesStayWithinTheMemoryBudget) {
    constexpr int kClients = 2000;
    constexpr long kBody = 10 * kMiB;
    constexpr long kBudget = 256 * kMiB;
    raiseDescriptorLimit(2 * kClients + 256);
    RedisServer redis;
    Service service(testsupport::CounterConf(redis.address()));
    const pid_t pid = service.process().pid();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(testsupport::HttpPost(service.port(), "/v1/contribution"));
    const long quiet_kb = statusKb(pid, "VmRSS");

    // Each client declares a 10 MiB body, sends all of it but the last 100
    // bytes and waits; those the budget has no room for are refused.
    struct Client {
        int fd = -1;
        long sent = 0;
        bool done = false;
    };
    std::vector<Client> clients(kClients);
    const std::string head = "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(kBody) + "\r\n\r\n";
    const std::string piece(256 * 1024, 'a');
    for (Client& client : clients) {
        client.fd = connectTo(service.port());
        ASSERT_GE(client.fd, 0);
        ASSERT_EQ(::send(client.fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        ::fcntl(client.fd, F_SETFL, O_NONBLOCK);
    }
    int refused = 0;
    int holding = 0;
    const auto deadline = Clock::now() + 120s;
    long peak_kb = 0;
    while (refused + holding < kClients && Clock::now() < deadline) {
        for (Client& client : clients) {
            if (client.done) continue;
            const long left = kBody - 100 - client.sent;
            const ssize_t n = ::send(client.fd, piece.data(), static_cast<std::size_t>(std::min<long>(left, 256 * 1024)),
                                     MSG_NOSIGNAL);
            if (n > 0) client.sent += n;
            char answer[256];
            const ssize_t got = ::recv(client.fd, answer, sizeof answer, MSG_DONTWAIT);
            if (got > 0 && std::string(answer, static_cast<std::size_t>(got)).starts_with("HTTP/1.1 503 ")) {
                client.done = true;
                ++refused;
            } else if ((n < 0 && errno != EAGAIN) || got == 0) {
                client.done = true;
                ++refused;  // closed after its refusal was read elsewhere, or reset
            } else if (client.sent == kBody - 100) {
                client.done = true;
                ++holding;
            }
        }
        peak_kb = std::max(peak_kb, statusKb(pid, "VmRSS"));
    }
    ASSERT_EQ(refused + holding, kClients) << "clients still sending at the deadline";
    // What the clients sent last may still be on its way into the service.
    std::this_thread::sleep_for(1s);
    const long hwm_kb = statusKb(pid, "VmHWM");
    std::printf("quiet %ld MiB, peak %ld MiB (high-water %ld MiB), %d holding, %d refused\n", quiet_kb / 1024,
                peak_kb / 1024, hwm_kb / 1024, holding, refused);
    EXPECT_GE(holding, 20);
    EXPECT_LE(holding, kBudget / kBody);
    EXPECT_LE(hwm_kb, (kBudget + 32 * kMiB) / 1024 + quiet_kb);
    // Everything else is still served meanwhile.
    const auto read = testsupport::HttpGet(service.port(), "/v1/second");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, testsupport::SuccessBody(100));

    for (Client& client : clients) ::close(client.fd);
    const auto left_at = Clock::now();
    EXPECT_TRUE(testsupport::WaitFor([&] { return statusKb(pid, "VmRSS") <= quiet_kb + 24 * 1024; }, 10s))
        << "RSS " << statusKb(pid, "VmRSS") / 1024 << " MiB, quiet " << quiet_kb / 1024 << " MiB";
    std::printf("RSS %ld MiB %.1f s after the clients left\n", statusKb(pid, "VmRSS") / 1024,
                std::chrono::duration<double>(Clock::now() - left_at).count());
    // The abandoned bodies never counted.
    EXPECT_EQ(redis.Command({"GET", "hi:mirevol"}), "$3\r\n100\r\n");
}

// Clients that each hold a small unfinished request: a head of long header
// lines that never ends, or a chunked body sent in 1 KiB chunks that never
// ends. None of it is a large body, all of it is memory the clients make the
// process hold.
enum class Piece { kHead, kChunked };

struct SmallPiecesCase {
    const char* name;
    Piece piece;
    int clients;
    long budget;  // 0: the default
    // How near the quiet size the process is 3 s after the clients left.
    long back_within_mib = 24;
};

constexpr long kDefaultBudget = 256 * kMiB;
// What the README states a connection may hold outside the budget.
constexpr long kPerConnectionKb = 16;
constexpr long kHeld = 60 * 1024;

void PrintTo(const SmallPiecesCase& c, std::ostream* out) { *out << c.name; }

class SoakSmallPieces : public ::testing::TestWithParam<SmallPiecesCase> {};

// The first bytes a client of this kind sends, and then the next piece of
// about 1 KiB, `index` counting from 0.
std::string startOf(Piece piece) {
    return piece == Piece::kHead ? "POST /v1/contribution HTTP/1.1\r\nHost: x\r\n"
                                 : "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string nextPiece(Piece piece, int index) {
    if (piece == Piece::kHead) return "X-Pad-" + std::to_string(index) + ": " + std::string(1000, 'h') + "\r\n";
    return "400\r\n" + std::string(1024, 'c') + "\r\n";
}

TEST_P(SoakSmallPieces, StayWithinTheBudgetAndGiveTheMemoryBack) {
    const SmallPiecesCase& param = GetParam();
    const long budget = param.budget > 0 ? param.budget : kDefaultBudget;
    // The service and this process each hold one descriptor per client:
    // where the hard limit is lower than the clients wanted, as many as it
    // allows.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int clients = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(param.clients), limit.rlim_max - 512));
    raiseDescriptorLimit(static_cast<rlim_t>(clients + 256));
    RedisServer redis;
    const std::string extra = param.budget > 0 ? "requestMemoryBudget = " + std::to_string(param.budget) + "\n" : "";
    Service service(testsupport::CounterConf(redis.address(), "prod", "0", extra));
    const pid_t pid = service.process().pid();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(testsupport::HttpPost(service.port(), "/v1/contribution"));
    const long quiet_kb = statusKb(pid, "VmRSS");

    struct Client {
        int fd = -1;
        long sent = 0;
        int pieces = 0;
        std::string pending;
        bool done = false;
    };
    std::vector<Client> all(static_cast<std::size_t>(clients));
    for (Client& client : all) {
        client.fd = connectTo(service.port());
        ASSERT_GE(client.fd, 0);
        ::fcntl(client.fd, F_SETFL, O_NONBLOCK);
        client.pending = startOf(param.piece);
    }
    int refused = 0;
    int holding = 0;
    const auto deadline = Clock::now() + 300s;
    long peak_kb = 0;
    while (refused + holding < clients && Clock::now() < deadline) {
        for (Client& client : all) {
            if (client.done) continue;
            if (client.pending.empty()) client.pending = nextPiece(param.piece, client.pieces++);
            const ssize_t n = ::send(client.fd, client.pending.data(), client.pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                client.sent += n;
                client.pending.erase(0, static_cast<std::size_t>(n));
            }
            char answer[256];
            const ssize_t got = ::recv(client.fd, answer, sizeof answer, MSG_DONTWAIT);
            if (got > 0 || got == 0 || (n < 0 && errno != EAGAIN)) {
                client.done = true;  // refused (503) or closed
                ++refused;
            } else if (client.sent >= kHeld && client.pending.empty()) {
                client.done = true;
                ++holding;
            }
        }
        peak_kb = std::max(peak_kb, statusKb(pid, "VmRSS"));
    }
    ASSERT_EQ(refused + holding, clients) << "clients still sending at the deadline";
    // Everything else is served meanwhile, the contribution too.
    const auto counted = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, testsupport::SuccessBody(101));
    const long hwm_kb = statusKb(pid, "VmHWM");
    std::printf("%s: %d clients, quiet %ld MiB, peak +%ld MiB (high-water +%ld MiB), budget %ld MiB, %d holding, "
                "%d refused\n",
                param.name, clients, quiet_kb / 1024, (peak_kb - quiet_kb) / 1024, (hwm_kb - quiet_kb) / 1024,
                budget / kMiB, holding, refused);
    EXPECT_LE(hwm_kb - quiet_kb, budget / 1024 + clients * kPerConnectionKb);

    for (Client& client : all) ::close(client.fd);
    const auto left_at = Clock::now();
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return statusKb(pid, "VmRSS") <= quiet_kb + param.back_within_mib * 1024; }, 3s))
        << "RSS " << statusKb(pid, "VmRSS") / 1024 << " MiB, quiet " << quiet_kb / 1024 << " MiB";
    std::printf("%s: RSS +%ld MiB %.1f s after the clients left", param.name,
                (statusKb(pid, "VmRSS") - quiet_kb) / 1024,
                std::chrono::duration<double>(Clock::now() - left_at).count());
    std::this_thread::sleep_until(left_at + 3s);
    std::printf(", +%ld MiB after 3 s\n", (statusKb(pid, "VmRSS") - quiet_kb) / 1024);
    const auto after = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, testsupport::SuccessBody(102));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, SoakSmallPieces,
    ::testing::Values(SmallPiecesCase{"Heads", Piece::kHead, 2000, 0},
                      SmallPiecesCase{"HeadsSmallBudget", Piece::kHead, 2000, 32 * kMiB},
                      SmallPiecesCase{"Chunked", Piece::kChunked, 2000, 0},
                      SmallPiecesCase{"ChunkedSmallBudget", Piece::kChunked, 2000, 32 * kMiB},
                      // Ten times as many stay within the budget and are
                      // served; some memory per client that was once open
                      // stays with the process.
                      SmallPiecesCase{"TwentyThousandHeads", Piece::kHead, 20000, 0, 96},
                      SmallPiecesCase{"TwentyThousandChunked", Piece::kChunked, 20000, 0, 96}),
    [](const ::testing::TestParamInfo<SmallPiecesCase>& test) { return std::string(test.param.name); });

TEST(Soak, AtTheDescriptorLimitTheServerWaitsAndResumes) {
    RedisServer redis;
    // The service starts with a tight descriptor limit of its own.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit tight = original;
    tight.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto service = std::make_unique<Service>(testsupport::CounterConf(redis.address()));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    const pid_t pid = service->process().pid();

    // Idle connections past the limit: the last ones wait in the backlog.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(service->port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const long before = cpuTicks(pid);
    std::this_thread::sleep_for(2s);
    const long spent = cpuTicks(pid) - before;
    std::printf("CPU over 2 s at the descriptor limit: %ld ticks of %ld per second\n", spent, ::sysconf(_SC_CLK_TCK));
    EXPECT_LE(spent, ::sysconf(_SC_CLK_TCK) / 5) << "the accept loop spins at the limit";

    // Descriptors free up: the waiting connections and new ones are served.
    for (std::size_t i = 0; i < 100; ++i) ::close(idle[i]);
    const auto started = Clock::now();
    const auto counted = testsupport::HttpPost(service->port(), "/v1/contribution");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, testsupport::SuccessBody(1));
    EXPECT_LT(Clock::now() - started, 3s);
    for (std::size_t i = 100; i < idle.size(); ++i) ::close(idle[i]);
}

}  // namespace
