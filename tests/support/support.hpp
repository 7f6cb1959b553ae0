// Helpers for tests that need real processes and sockets: temporary
// directories, held loopback ports, the kernel's TCP socket tables, child
// processes, a throw-away redis-server, a raw HTTP/1.1 client, and the
// service started from a temporary working directory with its own
// configuration. Single-threaded use, except that ports may be held from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    explicit TempDir(std::string_view tag = "quorvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A loopback TCP port held by this process while the object lives: bound,
// never listening. Nothing else can take it meanwhile (the system hands out
// neither it nor, for outgoing connections, its number), connecting to it is
// refused, and a server started with it can still listen on it, as servers
// set SO_REUSEADDR (redis-server, the service, nginx and Chromium's do).
// That closes the window in which a port picked, freed and then passed to a
// server could be taken by another test's server or client connection.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A TCP socket as the kernel lists it (/proc/net/tcp and /proc/net/tcp6);
// bound sockets that neither listen nor connect are not listed.
struct TcpSocket {
    int local_port = 0;
    int remote_port = 0;
    int state = 0;            // the kernel's TCP state: kTcpEstablished, kTcpListen, ...
    unsigned long inode = 0;  // 0 for a socket no process holds any more
};
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpListen = 10;

// The TCP sockets of this network namespace.
std::vector<TcpSocket> TcpSockets();
// The ports `pid` listens on, from the kernel's tables: proof that this very
// process listens, which a connect that succeeds is not.
std::vector<int> ListeningPorts(pid_t pid);

void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);

// A child process; killed (SIGKILL) on destruction when still running.
class Process {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is the program (searched in PATH)
        std::filesystem::path cwd;      // empty: inherit
        std::vector<std::pair<std::string, std::string>> env;  // added to / replacing the inherited environment
        std::vector<std::string> unset_env;
        std::filesystem::path stdout_path;  // empty: /dev/null
        std::filesystem::path stderr_path;  // empty: /dev/null
        bool close_output = false;          // start with descriptors 1 and 2 closed instead
        // Listening sockets handed over as a service manager does: they become
        // descriptors 3, 4, ... of the child, with LISTEN_FDS and LISTEN_PID
        // (the child's own pid, set by a shell that then execs the program).
        std::vector<int> passed_sockets;
        std::string passed_names;  // LISTEN_FDNAMES when not empty
    };
    explicit Process(const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool Running();
    void Signal(int sig);
    // Exit status (128 + signal number when killed by a signal), or nullopt on time-out.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int stop_signal_ = 0;  // the last SIGTERM or SIGINT sent, if any
};

// A program run to its end: its exit status (-1 when it outlasted the
// time-out and was killed) and what it wrote, standard output then standard
// error.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::vector<std::pair<std::string, std::string>> env = {},
                         std::chrono::milliseconds timeout = 120s);

// The numeric id of `name` in the text of a passwd or group file, -1 when it has none.
long AccountId(const std::string& file_text, const std::string& name);

// Sends one command to a Redis server ("host:port", or the path of its Unix
// socket) and returns the raw RESP reply.
std::string RedisCommand(const std::string& address, const std::vector<std::string>& args);

// The shared server exported by the test wrapper (QUORVANE_TEST_REDIS_ADDR), or "".
std::string SharedRedisAddress();

// A private redis-server, no persistence: on a loopback port of its own, or
// on a Unix socket only (no TCP port at all). Redis cannot be told port 0, so
// it gets a held port; should the port still turn out taken at the first
// start (by a server that was told the same number elsewhere), another is
// tried.
class RedisServer {
public:
    struct UnixSocket {
        std::filesystem::path path;
    };
    // TLS on port(), with a plain port beside it (plain_port()) for the
    // test's own commands.
    struct Tls {
        std::filesystem::path cert;
        std::filesystem::path key;
        std::filesystem::path ca{};  // the clients' CA, when they must show a certificate
        bool auth_clients = false;
    };
    explicit RedisServer(std::vector<std::string> extra_args = {});
    explicit RedisServer(UnixSocket socket, std::vector<std::string> extra_args = {});
    // (No default for the arguments: a lone list of them must not read as a Tls.)
    RedisServer(Tls tls, std::vector<std::string> extra_args);
    ~RedisServer();
    int port() const { return port_ ? port_->port() : 0; }  // 0 on a Unix socket
    // What redisAddress takes: "127.0.0.1:<port>", or the socket's path.
    std::string address() const;
    // The port stays held while the server is stopped, so that Start can have it again.
    void Stop();
    void Start();  // again, on the same port or socket path
    std::string Command(const std::vector<std::string>& args) const {
        return RedisCommand(tls_ ? "127.0.0.1:" + std::to_string(plain_port_->port()) : address(), args);
    }

private:
    enum class Launch { kListening, kPortTaken };
    Launch launch();
    std::vector<std::string> extra_args_;
    TempDir dir_{"quorvane-redis"};
    std::unique_ptr<HeldPort> port_;     // null on a Unix socket
    std::filesystem::path unix_socket_;  // empty: TCP
    std::optional<Tls> tls_;
    std::unique_ptr<HeldPort> plain_port_;  // beside a TLS port
    std::unique_ptr<Process> process_;
};

// Certificates made for one test run with the openssl tool (EC keys, valid
// for a day): a CA, a server certificate it signed for "localhost" and
// 127.0.0.1, a client certificate it signed, and a second CA with a server
// certificate of its own for the same names, which the first CA does not
// vouch for. Each file is PEM.
struct TlsFiles {
    std::filesystem::path ca_cert;
    std::filesystem::path ca_key;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    std::filesystem::path client_cert;
    std::filesystem::path client_key;
    std::filesystem::path other_ca_cert;
    std::filesystem::path other_server_cert;  // signed by the other CA
    std::filesystem::path other_server_key;
};
TlsFiles MakeTlsFiles(const std::filesystem::path& dir);

struct HttpResponse {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
    std::string raw;  // status line, headers and body exactly as received

    std::string Header(std::string_view name) const;  // first value, case-insensitive; "" when absent
    bool HasHeader(std::string_view name) const;
    std::size_t HeaderCount(std::string_view name) const;
};

// A raw HTTP/1.1 client on one connection; it frames answers by Content-Length
// (or chunked, or end of stream) so pipelining and keep-alive can be observed.
class HttpClient {
public:
    explicit HttpClient(int port, const std::string& host = "127.0.0.1");
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool Send(std::string_view raw);
    // One answer; `head` says the request was HEAD (no body follows).
    std::optional<HttpResponse> Read(bool head = false, std::chrono::milliseconds timeout = 10s);
    // True when the server closes the connection within the time-out (after any pending bytes).
    bool WaitClosed(std::chrono::milliseconds timeout = 10s);
    void Close();
    // Every byte received on the connection so far: 0 for a request the
    // server closed on before any byte of an answer, which a client may send again.
    std::size_t bytes_received() const { return bytes_received_; }

private:
    bool Fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
    std::size_t bytes_received_ = 0;
};

// How long to wait for the answer to a request of several MiB: the thread
// sanitizer's build takes seconds to read and take apart such a body, more
// under a loaded machine, where the usual wait of the client is 10s.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kLargeRequestWait = 60s;
#else
inline constexpr std::chrono::milliseconds kLargeRequestWait = 10s;
#endif

// Sends one raw request on a new connection and reads one answer.
std::optional<HttpResponse> HttpExchange(int port, std::string_view raw, bool head = false,
                                         std::chrono::milliseconds timeout = 10s);
// "GET /path HTTP/1.1" with Host and Connection: close.
std::optional<HttpResponse> HttpGet(int port, std::string_view target);
std::optional<HttpResponse> HttpPost(int port, std::string_view target, std::string_view body = "",
                                     std::string_view content_type = "");

// The service's configuration for the counter in the Redis at
// `redis_address`: appname "qtest", the run mode given, database `db`, then
// the `extra` lines.
std::string CounterConf(std::string_view redis_address, std::string_view runmode = "prod", std::string_view db = "0",
                        std::string_view extra = "");

// "d" of a compact success envelope; -1 when the body is not one.
long long SuccessValue(std::string_view body);
// The compact success envelope for `value`.
std::string SuccessBody(long long value);
// Contributions from several clients at once: one thread per entry of
// `ports`, each sending `per_client` POST /v1/contribution one after another
// on its own kept-alive connection to that port. The values answered, sorted;
// -1 for an answer that was not a success.
std::vector<long long> ContributeConcurrently(const std::vector<int>& ports, int per_client);
// 1, 2, ..., n: what ContributeConcurrently gives when every contribution
// counted once on a fresh counter.
std::vector<long long> OneTo(std::size_t n);
// "m" of a compact error envelope, as written (JSON escapes kept); "" when
// the body is not one.
std::string ErrorText(std::string_view body);

// The service binary started from a temporary working directory that holds
// conf/app.conf. The configuration gets "httpaddr = 127.0.0.1:0" and
// "httpport = 0" prepended: the service listens on a port the system
// chooses, which no other test can have been told, and the harness reads
// that port back from the kernel's socket tables (the start line names it
// too, but reaches the console in run mode dev only). Other ports the
// configuration names for the service's other listeners (AdminPort) must be
// HeldPorts of this test: the HTTP port is the one port the process listens
// on that this test neither holds nor listens on itself (the service
// inherits this process's listening sockets).
class Service {
public:
    struct Options {
        std::string conf;  // app.conf body
        std::vector<std::pair<std::string, std::string>> env;
        std::map<std::string, std::string> files;  // extra files, relative to the working dir
        std::string binary;                         // empty: the service binary
        bool wait_listening = true;
        bool add_listen = true;  // prepend httpaddr/httpport, which later lines must leave alone
        bool close_output = false;  // start with standard output and error closed
        std::vector<int> passed_sockets;  // see Process::Options; then wait_listening must be false
    };
    explicit Service(Options options);
    explicit Service(std::string conf) : Service(Options{std::move(conf), {}, {}, "", true, true, false, {}}) {}
    ~Service();

    int port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    Process& process() { return *process_; }
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until the process listens on its HTTP port and learns that port;
    // false when the process exits first or time runs out.
    bool WaitListening(std::chrono::milliseconds timeout = 15s);
    // Sends SIGTERM and waits until the service has closed its HTTP listening
    // socket, the first step of its orderly stop; false on time-out.
    bool StopAccepting(std::chrono::milliseconds timeout = 20s);

private:
    TempDir dir_{"quorvane-service"};
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

// Waits until `predicate` holds or the time-out passes.
template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport
