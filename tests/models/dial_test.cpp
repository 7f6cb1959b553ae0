/*
 * Pins the exact error texts that callers see when a Redis connection can't be opened or breaks.
 * The first test runs Dial to completion on malformed addresses and compares the error it returns.
 * The other two call SocketError directly with an operation, a network, a local and a remote
 * address and a cause, so those texts are checked without a live connection. Expected texts are
 * complete strings, so a change in punctuation or order fails here.
 */
#include "models/dial.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "models/socket_error.hpp"
#include "models_testing.hpp"

namespace {

// Each address goes through Dial itself, and the error must quote the address exactly as given. A
// port is accepted only as a number up to 65535, so 65536 is the first one too high. An address
// starting with a slash is dialled as a Unix socket path, and the slash plus 107 letters makes a
// path of 108 bytes.
TEST(Dial, RejectsUnusableAddressesWithoutTouchingTheNetwork) {
    struct Case {
        std::string address;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "dial tcp: missing address"},
        {"localhost", "dial tcp: address localhost: missing port in address"},
        {"::1", "dial tcp: address ::1: too many colons in address"},
        {"::1:6379", "dial tcp: address ::1:6379: too many colons in address"},
        {"[::1]", "dial tcp: address [::1]: missing port in address"},
        {"[::1]6379", "dial tcp: address [::1]6379: missing port in address"},
        {"[::1]:63:79", "dial tcp: address [::1]:63:79: too many colons in address"},
        {"[::1:6379", "dial tcp: address [::1:6379: missing ']' in address"},
        {"a[b:6379", "dial tcp: address a[b:6379: unexpected '[' in address"},
        {"a]b:6379", "dial tcp: address a]b:6379: unexpected ']' in address"},
        {"127.0.0.1:", "dial tcp: address 127.0.0.1:: invalid port"},
        {"127.0.0.1:redis", "dial tcp: address 127.0.0.1:redis: invalid port"},
        {"127.0.0.1:65536", "dial tcp: address 127.0.0.1:65536: invalid port"},
        {"127.0.0.1:-1", "dial tcp: address 127.0.0.1:-1: invalid port"},
        // One byte more than a Unix socket address holds.
        {"/" + std::string(107, 's'), "dial unix /" + std::string(107, 's') + ": connect: file name too long"},
    };
    boost::asio::io_context ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The fields are filled by position with the address first, so reordering DialTarget would
        // put these values in the wrong places.
        const models::DialTarget target{c.address, "", "0", "", {}, {}, false};
        auto dialled = models_testing::RunAwaitable(ctx, models::Dial(target, false));
        // Stops the test on an unexpected success, because the next line reads the error, which
        // only a failed result has.
        ASSERT_FALSE(dialled.ok());
        EXPECT_EQ(dialled.error().text, c.error);
    }
}

// The text is built from the operation, the network, the addresses, an optional step and the
// cause. With a local address the pair is joined by an arrow; with an empty one the remote stands
// alone.
TEST(SocketError, NamesOperationNetworkAddressesAndCause) {
    namespace error = boost::asio::error;
    const std::string_view tcp = models::kTcpNetwork;
    EXPECT_EQ(models::SocketError("dial", tcp, "", "127.0.0.1:1", "connect", error::connection_refused).text,
              "dial tcp 127.0.0.1:1: connect: connection refused");
    EXPECT_EQ(models::SocketError("dial", tcp, "", "10.255.255.1:6379", models::kTimeoutCause).text,
              "dial tcp 10.255.255.1:6379: i/o timeout");
    EXPECT_EQ(models::SocketError("read", tcp, "127.0.0.1:40000", "127.0.0.1:6379", models::kTimeoutCause).text,
              "read tcp 127.0.0.1:40000->127.0.0.1:6379: i/o timeout");
    EXPECT_EQ(
        models::SocketError("read", tcp, "127.0.0.1:40000", "127.0.0.1:6379", "read", error::connection_reset).text,
        "read tcp 127.0.0.1:40000->127.0.0.1:6379: read: connection reset by peer");
    EXPECT_EQ(models::SocketError("write", tcp, "[::1]:40000", "[::1]:6379", "write", error::broken_pipe).text,
              "write tcp [::1]:40000->[::1]:6379: write: broken pipe");
    // End of file is the exception: operation, network and addresses are all dropped and only the
    // bare word remains.
    EXPECT_EQ(models::SocketError("read", tcp, "127.0.0.1:40000", "127.0.0.1:6379", "read", error::eof).text,
              "EOF");
    // With both addresses empty, the cause follows the network directly. The caller puts the host
    // name into the cause, and ErrorCause supplies only the words for the code.
    EXPECT_EQ(
        models::SocketError("dial", tcp, "", "", "lookup nosuchhost: " + models::ErrorCause(error::host_not_found)).text,
        "dial tcp: lookup nosuchhost: no such host");
}

// Our end of a Unix socket is never bound, so it has no name: the texts name
// the socket's path alone.
TEST(SocketError, OverAUnixSocketNamesThePathAlone) {
    namespace error = boost::asio::error;
    // Turns a raw errno value into an error code, needed for ENOENT, while the other cases pass
    // Asio's named constants.
    const auto system = [](int code) { return boost::system::error_code(code, boost::system::system_category()); };
    struct Case {
        base::Error error;
        std::string text;
    };
    const std::string sock = "/run/redis/redis.sock";
    const std::string_view unix_network = models::kUnixNetwork;
    const Case cases[] = {
        {models::SocketError("dial", unix_network, "", sock, "connect", system(ENOENT)),
         "dial unix /run/redis/redis.sock: connect: no such file or directory"},
        {models::SocketError("dial", unix_network, "", sock, "connect", error::connection_refused),
         "dial unix /run/redis/redis.sock: connect: connection refused"},
        {models::SocketError("dial", unix_network, "", sock, "connect", error::access_denied),
         "dial unix /run/redis/redis.sock: connect: permission denied"},
        {models::SocketError("dial", unix_network, "", sock, "connect", error::name_too_long),
         "dial unix /run/redis/redis.sock: connect: file name too long"},
        {models::SocketError("dial", unix_network, "", sock, models::kTimeoutCause),
         "dial unix /run/redis/redis.sock: i/o timeout"},
        {models::SocketError("read", unix_network, "", sock, models::kTimeoutCause),
         "read unix /run/redis/redis.sock: i/o timeout"},
        {models::SocketError("read", unix_network, "", sock, "read", error::connection_reset),
         "read unix /run/redis/redis.sock: read: connection reset by peer"},
        {models::SocketError("write", unix_network, "", sock, "write", error::broken_pipe),
         "write unix /run/redis/redis.sock: write: broken pipe"},
        {models::SocketError("read", unix_network, "", sock, "read", error::eof), "EOF"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.text, c.text);
}

}  // namespace
