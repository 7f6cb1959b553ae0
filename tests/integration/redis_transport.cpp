/*
 * Supplies the Redis servers, TLS material and counters that the suites run on, keeping what tests
 * share in one process-wide environment that fills on demand. The test parameter decides
 * everything: its transport picks the server in Shared or startServer, its mode picks the client
 * in counterOn, and run turns that client's outcome into comparable text. Everything for TLS goes
 * through TlsFiles, so servers and clients agree on one CA. The create-on-first-use checks take no
 * lock.
 */
#include "tests/integration/redis_transport.hpp"

#include <array>
#include <regex>
#include <stdexcept>
#include <utility>

namespace redis_transport {
namespace {

using models_testing::Mode;
using testsupport::RedisServer;

const char* transportName(Transport transport) {
    switch (transport) {
        case Transport::kTcp: return "Tcp";
        case Transport::kUnix: return "Unix";
        case Transport::kTls: return "Tls";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new transport lacks a case.
    return "?";
}

class TcpShared : public SharedServer {
public:
    TcpShared() : address_(testsupport::SharedRedisAddress()) {
        // An empty address means the run provides no shared server, so one is started here;
        // otherwise own_ stays null and Command has to go by address_.
        if (address_.empty()) {
            own_ = std::make_unique<RedisServer>();
            address_ = own_->address();
        }
    }
    std::string address() const override { return address_; }
    std::string Command(const std::vector<std::string>& args) const override {
        return testsupport::RedisCommand(address_, args);
    }

private:
    std::unique_ptr<RedisServer> own_;
    std::string address_;
};

// A Unix-socket or TLS server of the process's own.
class OwnShared : public SharedServer {
public:
    explicit OwnShared(std::unique_ptr<RedisServer> server) : server_(std::move(server)) {}
    std::string address() const override { return server_->address(); }
    std::string Command(const std::vector<std::string>& args) const override { return server_->Command(args); }

private:
    std::unique_ptr<RedisServer> server_;
};

// What the suites share, torn down after the last test: the servers first,
// then the certificates they were started with.
class Resources : public ::testing::Environment {
public:
    void TearDown() override {
        // Slots of transports that no test asked for are null, and resetting those does nothing.
        for (auto& server : servers) server.reset();
        tls_files.reset();
        tls_dir.reset();
        socket_dir.reset();
    }

    std::unique_ptr<testsupport::TempDir> tls_dir;
    std::unique_ptr<testsupport::TlsFiles> tls_files;
    std::unique_ptr<testsupport::TempDir> socket_dir;
    // Indexed by the numeric value of Transport (kTcp 0, kUnix 1, kTls 2), so a new enumerator
    // needs a larger array or at() in Shared throws.
    std::array<std::unique_ptr<SharedServer>, 3> servers;
};
// GoogleTest owns the environment once it is registered, so it must not be deleted here.
// Registering during static initialization puts it in place before the tests run.
Resources* const g_resources = static_cast<Resources*>(::testing::AddGlobalTestEnvironment(new Resources));

}  // namespace

std::vector<Way> Ways(std::initializer_list<Transport> transports) {
    std::vector<Way> ways;
    for (const Transport transport : transports) {
        // Modes vary fastest: {kTcp, kTls} gives TCP pool, TCP pipelined, TLS pool, TLS pipelined.
        for (const Mode mode : {Mode::kPool, Mode::kPipelined}) ways.push_back({transport, mode});
    }
    return ways;
}

// GoogleTest wants unique names of letters, digits and underscores, so a transport may appear only
// once in a suite's list.
std::string WayName(const ::testing::TestParamInfo<Way>& info) {
    return std::string(transportName(info.param.transport)) + "_" +
           (info.param.mode == Mode::kPool ? "Pool" : "Pipelined");
}

void PrintTo(const Way& way, std::ostream* out) {
    *out << transportName(way.transport) << ", " << (way.mode == Mode::kPool ? "pool" : "pipelined");
}

const testsupport::TlsFiles& TlsFiles() {
    // Tests the files, not the folder: if making them throws, the next call starts over in a new
    // folder.
    if (!g_resources->tls_files) {
        g_resources->tls_dir = std::make_unique<testsupport::TempDir>("quorvane-tls");
        g_resources->tls_files =
            std::make_unique<testsupport::TlsFiles>(testsupport::MakeTlsFiles(g_resources->tls_dir->path()));
    }
    return *g_resources->tls_files;
}

RedisServer::Tls SignedServer(bool auth_clients) {
    return {TlsFiles().server_cert, TlsFiles().server_key, auth_clients ? TlsFiles().ca_cert : "", auth_clients};
}

models::TlsOptions Trusting() { return {.enabled = true, .ca_file = TlsFiles().ca_cert.string()}; }

std::shared_ptr<const models::TlsContext> TlsContextFor(models::TlsOptions options, const std::string& address) {
    options.enabled = true;
    auto made = models::TlsContext::Make(options, address);
    if (!made.ok()) throw std::runtime_error(made.error().text);
    return made.value();
}

std::string MaskLocalPort(const std::string& text) {
    static const std::regex local(R"(127\.0\.0\.1:[0-9]+-(>|\\u003e))");
    return std::regex_replace(text, local, "127.0.0.1:*-$1");
}

const SharedServer& Shared(Transport transport) {
    // A reference to the slot, so the assignments below store the server for later calls.
    std::unique_ptr<SharedServer>& server = g_resources->servers.at(static_cast<std::size_t>(transport));
    if (!server) {
        switch (transport) {
            case Transport::kTcp: server = std::make_unique<TcpShared>(); break;
            case Transport::kUnix:
                g_resources->socket_dir = std::make_unique<testsupport::TempDir>("quorvane-sock");
                server = std::make_unique<OwnShared>(std::make_unique<RedisServer>(
                    RedisServer::UnixSocket{g_resources->socket_dir->path() / "redis.sock"}));
                break;
            case Transport::kTls:
                server = std::make_unique<OwnShared>(std::make_unique<RedisServer>(SignedServer(), std::vector<std::string>{}));
                break;
        }
    }
    return *server;
}

std::unique_ptr<RedisServer> TransportTest::startServer(std::vector<std::string> extra_args) {
    switch (transport()) {
        case Transport::kTcp: return std::make_unique<RedisServer>(std::move(extra_args));
        case Transport::kUnix:
            // Kept in the fixture, so every Unix-socket server a test starts gets the same path.
            if (!socket_dir_) socket_dir_ = std::make_unique<testsupport::TempDir>("quorvane-sock");
            return std::make_unique<RedisServer>(RedisServer::UnixSocket{socket_dir_->path() / "redis.sock"},
                                                 std::move(extra_args));
        case Transport::kTls: return std::make_unique<RedisServer>(SignedServer(), std::move(extra_args));
    }
    throw std::logic_error("no such transport");
}

std::unique_ptr<models_testing::Counter> TransportTest::counterOn(std::string address, std::string password,
                                                                  std::string db,
                                                                  models_testing::CounterOptions options) {
    // The context needs the address, so it is made before the address is moved from below.
    if (transport() == Transport::kTls && !options.tls) options.tls = TlsContextFor(Trusting(), address);
    return std::make_unique<models_testing::Counter>(mode(), std::move(address), std::move(password), std::move(db),
                                                     options);
}

std::string TransportTest::connection(const std::string& address) const {
    return transport() == Transport::kUnix ? "unix " + address : "tcp 127.0.0.1:*->" + address;
}

std::string TransportTest::serviceLines() const {
    // Each setting ends in a newline, so callers can append further lines directly.
    std::string lines = mode() == Mode::kPipelined ? "redisPipelining = true\n" : "";
    if (transport() == Transport::kTls) lines += "redisTLS = true\nredisTLSCAFile = " + TlsFiles().ca_cert.string() + "\n";
    return lines;
}

std::string TransportTest::run(models_testing::Counter& counter, std::string_view command, std::string_view key) {
    return MaskLocalPort(models_testing::OutcomeText(models_testing::RunAwaitable(ctx_, counter.Run(command, key))));
}

}  // namespace redis_transport
