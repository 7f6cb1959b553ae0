// The three ways the counter store reaches a real redis-server (a TCP
// address, the path of a Unix socket, TLS on a TCP address) crossed with the
// two clients (a pooled connection per command, the thread's pipelined
// connection): the parameter of the Redis suites, the servers of each
// transport, counters over them and the texts each transport gives. A test
// uses them from its own thread only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "models/tls.hpp"
#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace redis_transport {

enum class Transport { kTcp, kUnix, kTls };

struct Way {
    Transport transport;
    models_testing::Mode mode;
};

// Both modes over each of `transports`.
std::vector<Way> Ways(std::initializer_list<Transport> transports);
// What ctest shows after the test's name: "Tcp_Pool", "Tls_Pipelined".
std::string WayName(const ::testing::TestParamInfo<Way>& info);
void PrintTo(const Way& way, std::ostream* out);

// The certificates of this process, made with openssl when first asked for
// and removed when the tests end.
const testsupport::TlsFiles& TlsFiles();
// A server showing the certificate the test CA signed; with `auth_clients`
// it asks for a client certificate that CA signed.
testsupport::RedisServer::Tls SignedServer(bool auth_clients = false);
// Verification against the test CA.
models::TlsOptions Trusting();
// The client's TLS context for `address` (TLS switched on whatever
// `options` says); a test's mistake when it cannot be made, so it throws.
std::shared_ptr<const models::TlsContext> TlsContextFor(models::TlsOptions options, const std::string& address);

// `text` with our end's port, the system's choice, masked: "127.0.0.1:*->"
// (in a JSON answer the ">" comes escaped).
std::string MaskLocalPort(const std::string& text);

// The server of one transport that a process's tests share, started when
// first asked for and stopped when the tests end (over TCP the run's shared
// server when it provides one). Tests keep to keys of their own and leave
// its settings alone.
class SharedServer {
public:
    virtual ~SharedServer() = default;
    virtual std::string address() const = 0;
    // One command over a plain connection of the test's own; the raw reply.
    virtual std::string Command(const std::vector<std::string>& args) const = 0;
};
const SharedServer& Shared(Transport transport);

// The fixture every Redis suite derives from.
class TransportTest : public ::testing::TestWithParam<Way> {
protected:
    Transport transport() const { return GetParam().transport; }
    models_testing::Mode mode() const { return GetParam().mode; }
    const SharedServer& shared() const { return Shared(transport()); }

    // A server of this test's own over its transport (a socket in a folder
    // of the test's own for a Unix socket).
    std::unique_ptr<testsupport::RedisServer> startServer(std::vector<std::string> extra_args = {});
    // A counter in this test's mode over its transport to `address`; over
    // TLS trusting the test CA unless `options` brings a context.
    std::unique_ptr<models_testing::Counter> counterOn(std::string address, std::string password = "",
                                                       std::string db = "0",
                                                       models_testing::CounterOptions options = {});
    // How a socket error names the connection to `address`: "tcp
    // 127.0.0.1:*->127.0.0.1:6379" (local port masked) or "unix <path>".
    std::string connection(const std::string& address) const;
    // The service's configuration lines that choose this test's mode and
    // transport (beyond redisAddress).
    std::string serviceLines() const;
    // The counter command's outcome as one text, local port masked.
    std::string run(models_testing::Counter& counter, std::string_view command, std::string_view key = "counter");

    boost::asio::io_context ctx_;

private:
    std::unique_ptr<testsupport::TempDir> socket_dir_;
};

}  // namespace redis_transport
