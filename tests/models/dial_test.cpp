#include "models/dial.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "models/socket_error.hpp"
#include "models_testing.hpp"

namespace {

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
    };
    boost::asio::io_context ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const models::DialTarget target{c.address, "", "0", ""};
        auto dialled = models_testing::RunAwaitable(ctx, models::Dial(target, false));
        ASSERT_FALSE(dialled.ok());
        EXPECT_EQ(dialled.error().text, c.error);
    }
}

TEST(SocketError, NamesOperationNetworkAddressesAndCause) {
    namespace error = boost::asio::error;
    EXPECT_EQ(models::SocketError("dial", "", "127.0.0.1:1", "connect", error::connection_refused).text,
              "dial tcp 127.0.0.1:1: connect: connection refused");
    EXPECT_EQ(models::SocketError("dial", "", "10.255.255.1:6379", models::kTimeoutCause).text,
              "dial tcp 10.255.255.1:6379: i/o timeout");
    EXPECT_EQ(models::SocketError("read", "127.0.0.1:40000", "127.0.0.1:6379", models::kTimeoutCause).text,
              "read tcp 127.0.0.1:40000->127.0.0.1:6379: i/o timeout");
    EXPECT_EQ(models::SocketError("read", "127.0.0.1:40000", "127.0.0.1:6379", "read", error::connection_reset).text,
              "read tcp 127.0.0.1:40000->127.0.0.1:6379: read: connection reset by peer");
    EXPECT_EQ(models::SocketError("write", "[::1]:40000", "[::1]:6379", "write", error::broken_pipe).text,
              "write tcp [::1]:40000->[::1]:6379: write: broken pipe");
    EXPECT_EQ(models::SocketError("read", "127.0.0.1:40000", "127.0.0.1:6379", "read", error::eof).text, "EOF");
    EXPECT_EQ(models::SocketError("dial", "", "", "lookup nosuchhost: " + models::ErrorCause(error::host_not_found)).text,
              "dial tcp: lookup nosuchhost: no such host");
}

}  // namespace
