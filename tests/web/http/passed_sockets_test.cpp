/*
 * Checks how listening sockets handed over by a parent process, as in systemd socket activation,
 * are read and matched to listeners. ReadPassedSockets takes the variables' values as arguments
 * and is tested without touching the environment. AdoptPassedSockets reads the real environment
 * and keeps the sockets in process-wide state, from which TakePassedSocket hands each out once by
 * its bound address. CheckPassedSocketsTaken comes after the listeners have taken theirs and
 * reports a socket left over.
 */
#include "web/http/passed_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Descriptors far above anything the test binary opens, so that placing a
// socket there overwrites nothing.
constexpr int kFirst = 200;

// A TCP socket bound to loopback on a port the system picks, listening or not,
// moved to descriptor `at`.
int socketAt(int at, bool listening, int family = AF_INET) {
    // The address structures below are zeroed, so the port is 0 and bind lets the system pick a
    // free one; portOf reads it back.
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // Without this call the socket is bound but not listening, which is the state the reader has
    // to refuse.
    if (listening) (void)::listen(fd, 4);
    (void)::dup2(fd, at);
    ::close(fd);
    return at;
}

// The port the system chose. The family stored in the address tells which structure to read it
// from, and ntohs turns it from network to host byte order.
unsigned short portOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Closes the placed descriptors at the end of the scope, also when an ASSERT leaves the test
// early. Later blocks and tests use the same numbers again and must find them free.
struct Placed {
    ~Placed() {
        for (const int fd : fds) ::close(fd);
    }
    std::vector<int> fds;
};

TEST(PassedSockets, VariablesMeantForAnotherProcessAreNotOurs) {
    Placed placed{{socketAt(kFirst, true)}};
    const pid_t self = ::getpid();
    struct Case {
        const char* what;
        std::string pid;
    } const cases[] = {{"no LISTEN_PID", ""}, {"a parent's pid", std::to_string(self + 1)}, {"not a pid", "x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A listening socket does sit at kFirst, so an empty result shows that the pid alone
        // decided. A foreign or unreadable pid is no error: the process just starts as if nothing
        // had been passed.
        const auto read = web::ReadPassedSockets(c.pid, "1", "", self, kFirst);
        ASSERT_TRUE(read.ok());
        EXPECT_TRUE(read.value().empty());
    }
}

TEST(PassedSockets, EveryDescriptorMustBeAListeningTcpSocket) {
    const pid_t self = ::getpid();
    const std::string pid = std::to_string(self);
    {
        // The first socket is fine and the second is not, and the whole read fails instead of
        // returning the good one. Names are matched by position: the second in "http:admin"
        // belongs to 200 + 1, hence 201 "admin" in the message.
        Placed placed{{socketAt(kFirst, true), socketAt(kFirst + 1, false)}};
        const auto read = web::ReadPassedSockets(pid, "2", "http:admin", self, kFirst);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text, "passed socket 201 \"admin\" is not a listening TCP socket");
    }
    {
        const int file = ::open("/dev/null", O_RDONLY);
        (void)::dup2(file, kFirst);
        ::close(file);
        // The descriptor is open but is no socket at all. With no names given, the message leaves
        // out the quoted part.
        Placed placed{{kFirst}};
        const auto read = web::ReadPassedSockets(pid, "1", "", self, kFirst);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text, "passed socket 200 is not a listening TCP socket");
    }
    // The pid matches here, so a bad count is an error and not a reason to ignore the variables.
    // The whole text has to be a number: "1x" is refused, not read as 1.
    for (const char* count : {"", "two", "-1", "1x"}) {
        SCOPED_TRACE(count);
        const auto read = web::ReadPassedSockets(pid, count, "", self, kFirst);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text, "LISTEN_FDS: not a number of passed sockets: \"" + std::string(count) + "\"");
    }
}

TEST(PassedSockets, ListenersTakeTheSocketBoundToTheirAddress) {
    // One socket on IPv4 loopback and one on the IPv6 wildcard, so that matching by exact address
    // and by wildcard can both be tried.
    Placed placed{{socketAt(kFirst, true), socketAt(kFirst + 1, true, AF_INET6)}};
    const unsigned short loopback_port = portOf(kFirst);
    const unsigned short wildcard_port = portOf(kFirst + 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "2", 1);
    ::setenv("LISTEN_FDNAMES", "http:admin", 1);
    // Takes its input from the variables just set, so it has to run after them and before the
    // first TakePassedSocket.
    ASSERT_TRUE(web::AdoptPassedSockets(kFirst).ok());
    // Nothing the process starts may take them for its own.
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
    EXPECT_TRUE(web::SocketsWerePassed());
    // dup2 leaves close-on-exec unset on the copy, so the flag found here was set by the adoption.
    // It keeps the socket from leaking into programs the process starts.
    EXPECT_NE(::fcntl(kFirst, F_GETFD) & FD_CLOEXEC, 0);

    using boost::asio::ip::make_address;
    using tcp = boost::asio::ip::tcp;
    // Another port, or another address on the same port, is not theirs.
    EXPECT_FALSE(web::TakePassedSocket(tcp::endpoint(make_address("127.0.0.1"), wildcard_port)));
    // Same port as the first socket but another loopback address: the port alone is not enough for
    // a match.
    EXPECT_FALSE(web::TakePassedSocket(tcp::endpoint(make_address("127.0.0.2"), loopback_port)));
    const auto loopback = web::TakePassedSocket(tcp::endpoint(make_address("127.0.0.1"), loopback_port));
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->fd, kFirst);
    EXPECT_EQ(web::DescribePassedSocket(*loopback), "200 \"http\" (127.0.0.1:" + std::to_string(loopback_port) + ")");
    EXPECT_FALSE(web::TakePassedSocket(tcp::endpoint(make_address("127.0.0.1"), loopback_port))) << "taken once";

    // The wildcard socket is still waiting at this point. That is an error, since connections to a
    // socket no listener took would go unanswered.
    const auto left = web::CheckPassedSocketsTaken();
    ASSERT_FALSE(left.ok());
    EXPECT_EQ(left.error().text,
              "passed socket 201 \"admin\" ([::]:" + std::to_string(wildcard_port) + ") matches no listener");
    // A wildcard is a wildcard whichever family names it.
    const auto wildcard = web::TakePassedSocket(tcp::endpoint(make_address("0.0.0.0"), wildcard_port));
    ASSERT_TRUE(wildcard);
    EXPECT_EQ(wildcard->fd, kFirst + 1);
    EXPECT_TRUE(web::CheckPassedSocketsTaken().ok());
    // The adopted sockets live in process-wide state, so it is cleared for other tests in the same
    // binary.
    web::ForgetPassedSocketsForTests();
}

}  // namespace
