/*
 * Runs real programs as child processes and talks to them over sockets, so that tests can drive a
 * service, a redis-server and command-line tools from outside. Process does the spawning,
 * signalling and reaping; RunCommand, RedisServer and Service build on it and keep captured output
 * in a temporary directory. HeldPort reserves a loopback port and enters it in a process-wide set,
 * which Service consults to tell its own port from reserved ones. Whether a server listens on TCP
 * is read from Linux's /proc tables. HttpClient parses answers from a buffer that lives as long as
 * the connection.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// The environment of this process. The Process constructor copies it entry by entry to build the
// child's.
extern char** environ;

namespace testsupport {
namespace {

// The ports HeldPort objects of this process hold now.
std::mutex g_held_lock;
// Guarded by g_held_lock. In a multiset a number entered twice stays until both entries are
// removed, so one HeldPort going away cannot hide another.
std::multiset<int> g_held;

// The answer holds for the moment of the call; another thread may create or destroy a HeldPort
// right after the lock is released.
bool isHeld(int port) {
    const std::lock_guard lock(g_held_lock);
    return g_held.contains(port);
}

// Compares header names, which HTTP treats as case-insensitive. Texts of different length are told
// apart before any character is read, so the loop can index both with one counter.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, and a plain char above 127 may
        // be negative, so both sides go through unsigned char.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Returns a connected blocking socket that the caller must close, or -1.
int connectTo(const std::string& host, int port) {
    // Close-on-exec keeps the connection out of children that Process spawns. An inherited copy
    // would hold it open after this side has closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton accepts numeric addresses and does no name lookup, so a host such as localhost
    // ends here with -1.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Small requests leave at once instead of waiting for earlier data to be acknowledged. The
    // result is not checked because the option affects timing and not correctness.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Same contract as connectTo: the caller owns the returned descriptor, and -1 means there is no
// connection.
int connectToUnixSocket(const std::string& path) {
    sockaddr_un addr{};
    // The path must fit together with its ending zero, hence >= and not >. The check comes before
    // the socket is opened, so there is nothing to close.
    if (path.size() >= sizeof addr.sun_path) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    // The extra byte copies the ending zero.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns true once the kernel has taken all the bytes, which does not mean that the peer has read
// them. Empty data succeeds without a call.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // Writing to a connection the peer has closed raises SIGPIPE by default and would end the
        // whole test binary; with MSG_NOSIGNAL it is an ordinary error.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send may take less than it was offered, so the part taken is dropped and the loop goes
        // on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// mkdtemp creates the directory and writes the chosen characters over the six X in place. That is
// why the pattern is a modifiable string and path_ is set after the call.
TempDir::TempDir(std::string_view tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process. A failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// When the constructor throws, the destructor does not run, so the failure path below closes the
// socket itself.
HeldPort::HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname then reports which one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because close may change errno before the message is built.
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("bind failed: ") + std::strerror(error));
    }
    // Set only once the system has chosen a port that no socket holds: it
    // lets the server the port is for bind it beside this socket, which
    // never listens.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    port_ = ntohs(addr.sin_port);
    // Entered last, after everything that reports a failure, so that a port in the set has a live
    // HeldPort whose destructor will take it out.
    const std::lock_guard lock(g_held_lock);
    g_held.insert(port_);
}

HeldPort::~HeldPort() {
    {
        const std::lock_guard lock(g_held_lock);
        // Erasing through find removes one entry; erasing by value would remove every equal one.
        g_held.erase(g_held.find(port_));
    }
    ::close(fd_);
}

namespace {

// One table: "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ...".
void readTcpTable(const char* path, std::vector<TcpSocket>& out) {
    // If the table cannot be opened, both reads fail and out is left as it was.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        TcpSocket socket;
        // Columns are found by counting fields separated by blanks, and the inode is the tenth.
        // Pairs joined by a colon, such as the queues, count as one field. A line that ends early
        // or has no number there is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              socket.inode)) {
            continue;
        }
        // Address and port are hexadecimal: 0100007F:1F90 has the port 1F90, which is 8080.
        // Searching from the right finds the colon before the port in both tables.
        socket.local_port = static_cast<int>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
        socket.remote_port = static_cast<int>(std::stoul(remote.substr(remote.rfind(':') + 1), nullptr, 16));
        socket.state = static_cast<int>(std::stoul(state, nullptr, 16));
        out.push_back(socket);
    }
}

// The inodes of the sockets among `pid`'s open descriptors.
std::set<unsigned long> socketInodesOf(pid_t pid) {
    // Stays empty when the process is gone or its descriptors may not be read, so callers see no
    // sockets rather than an error.
    std::set<unsigned long> inodes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        // Kept apart from ec: a descriptor may be closed between the listing and this read, and
        // that must skip one entry, not end the loop.
        std::error_code link_ec;
        // The link's text is a label and not a real path. Its prefix is 8 characters long, so the
        // number starts at index 8, and stoul stops at the closing bracket.
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
        // "socket:[12345]"
        if (!link_ec && target.starts_with("socket:[")) inodes.insert(std::stoul(target.substr(8)));
    }
    return inodes;
}

}  // namespace

// IPv4 and IPv6 sockets stand in separate tables, so both are read. They are read one after the
// other and do not form a single snapshot.
std::vector<TcpSocket> TcpSockets() {
    std::vector<TcpSocket> sockets;
    readTcpTable("/proc/net/tcp", sockets);
    readTcpTable("/proc/net/tcp6", sockets);
    return sockets;
}

namespace {

// The ports `pid` listens on through sockets other than those in `left_out`.
std::vector<int> listeningPortsOf(pid_t pid, const std::set<unsigned long>& left_out) {
    // The TCP tables name no process, so ownership is found by joining on the inode: first the
    // inodes among the process's descriptors, then the listening rows that carry one of them.
    const std::set<unsigned long> inodes = socketInodesOf(pid);
    std::vector<int> ports;
    for (const TcpSocket& socket : TcpSockets()) {
        // Inode 0 marks a row that belongs to no open descriptor.
        if (socket.state == kTcpListen && socket.inode != 0 && inodes.contains(socket.inode) &&
            !left_out.contains(socket.inode)) {
            ports.push_back(socket.local_port);
        }
    }
    // unique removes equal neighbours only, so the list is sorted first. A server listening on one
    // port over IPv4 and IPv6 then counts once, which matters to WaitListening because it expects
    // exactly one port.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

}  // namespace

// Includes sockets the process inherited. WaitListening uses the inner function directly so that
// it can leave those out.
std::vector<int> ListeningPorts(pid_t pid) { return listeningPortsOf(pid, {}); }

void WriteFile(const std::filesystem::path& path, std::string_view content) {
    // A bare file name has an empty parent path, and there is no directory to create for it.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as empty text. Callers use this for logs and output that may
// not have been written yet.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds the environment and argument list, then the descriptor changes the child makes before
// exec, then spawns. A constructor that returns normally has a started child in pid_; otherwise it
// throws.
Process::Process(const Options& options) {
    std::vector<std::pair<std::string, std::string>> added = options.env;
    std::vector<std::string> argv_storage = options.argv;
    // Sockets are handed over by the systemd convention: LISTEN_FDS gives their number and
    // LISTEN_PID must be the receiver's own pid. The shell put in front exports its pid and then
    // replaces itself with the original command, which it gets as "$@"; the sh after the script is
    // its $0.
    if (!options.passed_sockets.empty()) {
        added.emplace_back("LISTEN_FDS", std::to_string(options.passed_sockets.size()));
        if (!options.passed_names.empty()) added.emplace_back("LISTEN_FDNAMES", options.passed_names);
        // The pid is known only in the child; exec keeps the shell's.
        argv_storage.insert(argv_storage.begin(),
                            {"/bin/sh", "-c", "LISTEN_PID=$$; export LISTEN_PID; exec \"$@\"", "sh"});
    }
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        // An inherited variable that is also in added is dropped, so that the child does not get
        // two entries for one name.
        for (const auto& [k, v] : added) drop = drop || k == name;
        for (const auto& k : options.unset_env) drop = drop || k == name;
        // Dropped even when no sockets are passed: values inherited from this process's own
        // starter would describe descriptors the child does not have.
        drop = drop || name == "LISTEN_PID" || name == "LISTEN_FDS" || name == "LISTEN_FDNAMES";
        if (!drop) env_storage.push_back(std::move(entry));
    }
    for (const auto& [k, v] : added) env_storage.push_back(k + "=" + v);
    // envp and argv hold pointers into the strings of the storage vectors. Those vectors must not
    // change from here until the spawn is done, or the pointers would dangle.
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = options.stdout_path.empty() ? "/dev/null" : options.stdout_path.string();
    const std::string err = options.stderr_path.empty() ? "/dev/null" : options.stderr_path.string();
    // A child that reads its standard input sees the end of file at once instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.close_output) {
        posix_spawn_file_actions_addclose(&actions, 1);
        posix_spawn_file_actions_addclose(&actions, 2);
    } else {
        // The files are emptied at each start, so what is read later comes from this child and not
        // from an earlier one with the same path.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Each socket is first lifted above the target range so that moving one
    // into place never overwrites another still to be moved.
    std::vector<int> lifted;
    // With {4, 3} passed, moving 4 to 3 directly would destroy the socket still due to go to 4;
    // copies at 64 or above avoid that. The copies are close-on-exec, so they vanish in the child,
    // while the dup2 results stay open.
    for (const int fd : options.passed_sockets) lifted.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 64));
    for (std::size_t i = 0; i < lifted.size(); ++i) {
        // By the convention, passed descriptors start at 3 and follow the order of passed_sockets,
        // so names in passed_names have to be in that order too.
        posix_spawn_file_actions_adddup2(&actions, lifted[i], 3 + static_cast<int>(i));
    }
    // Actions run in the order they were added. Relative output paths were opened before this and
    // so refer to this process's directory, while a relative program path is looked up from the
    // new one.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // The program is searched for in PATH. Errors come back as the return value and not through
    // errno.
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. Closing comes before the error check so that the throw
    // does not leak them.
    for (const int fd : lifted) ::close(fd);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawnp failed: ") + std::strerror(rc));
}

Process::~Process() {
    // Running also reaps a child that has already ended, so the kill is sent only to one that is
    // still there. Waiting afterwards keeps it from staying behind as a zombie.
    if (Running()) {
        Signal(SIGKILL);
        (void)WaitExit(5s);
    }
}

// More than a query: this is where the child is reaped and status_ gets its value. Signal and
// WaitExit depend on that.
bool Process::Running() {
    // A child can be reaped once. After that the system may give its pid to another process, so
    // pid_ is not used again.
    if (status_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // A death by signal is reported as a shell does, as 128 plus the signal: SIGKILL, which is
        // 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // 0 means that the child is still running. A failed waitpid also counts as not running, but
    // leaves status_ unset.
    return r == 0;
}

void Process::Signal(int sig) {
    // The same rule as in Running: once the child is reaped, its pid may belong to a stranger.
    if (status_) return;
    ::kill(pid_, sig);
    // Remembered for WaitExit, which may have to repeat a stop request under the thread sanitizer.
    if (sig == SIGTERM || sig == SIGINT) stop_signal_ = sig;
}

// Returns the exit status, or nothing when the time is up. A timeout leaves the child running;
// killing it is up to the caller or the destructor.
std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds a signal that arrives while the receiving
    // thread is inside its runtime until that thread leaves an intercepted
    // call; a thread that then blocks in epoll_wait for good never handles
    // it. A stop signal sent again reaches a blocked thread and is handled
    // at once (stopping twice is stopping once). Without the sanitizer one
    // signal always suffices, and only one is sent.
    auto resend_at = std::chrono::steady_clock::now() + 5s;
#endif
    // The child is checked before the clock, so one that has already ended yields its status even
    // with a timeout of zero.
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
#if defined(__SANITIZE_THREAD__)
        if (stop_signal_ != 0 && std::chrono::steady_clock::now() > resend_at) {
            ::kill(pid_, stop_signal_);
            resend_at += 5s;
        }
#endif
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env,
                         std::chrono::milliseconds timeout) {
    // Declared before process and so destroyed after it: a command that timed out is killed first,
    // and the directory holding its output is removed then.
    TempDir out("quorvane-run");
    Process::Options options;
    options.argv = argv;
    options.env = std::move(env);
    options.stdout_path = out.path() / "stdout.txt";
    options.stderr_path = out.path() / "stderr.txt";
    Process process(options);
    CommandResult result;
    // -1 stands for a command that did not finish in time. It cannot be mistaken for a real
    // status, which is zero or more.
    result.status = process.WaitExit(timeout).value_or(-1);
    // All of standard output comes first, then all of standard error; the order in which the
    // command mixed them is lost.
    result.output = ReadFile(options.stdout_path) + ReadFile(options.stderr_path);
    return result;
}

// Sends one command over a connection of its own and returns the reply as it came over the wire,
// type character and line ends included, for example +PONG followed by CRLF.
std::string RedisCommand(const std::string& address, const std::vector<std::string>& args) {
    // An address with a leading slash is a socket path; otherwise the text after the last colon is
    // the port.
    const auto colon = address.rfind(':');
    const int fd = address.starts_with('/')
                       ? connectToUnixSocket(address)
                       : connectTo(address.substr(0, colon), std::atoi(address.c_str() + colon + 1));
    if (fd < 0) return "";
    // A request is an array of strings that carry their length in bytes: GET k becomes *2, $3,
    // GET, $1, k, with CRLF after each item. Arguments may therefore contain blanks and line ends.
    std::string request = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) request += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    sendAll(fd, request);
    // Replies used by tests are short; read until the first complete line (and
    // a bulk body when the reply is a bulk string).
    std::string reply;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto complete = [&] {
        const auto eol = reply.find("\r\n");
        if (eol == std::string::npos) return false;
        if (reply[0] != '$') return true;
        const long len = std::atol(reply.c_str() + 1);
        // A negative length is a null reply with no body. Otherwise header line, body and a final
        // CRLF must all be there: $5 followed by hello has eol at 2 and needs 2 + 2 + 5 + 2 = 11
        // bytes.
        return len < 0 || reply.size() >= eol + 2 + static_cast<std::size_t>(len) + 2;
    };
    // When the time is up or the server closes, the loop ends and what has arrived so far is
    // returned.
    while (!complete() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

TlsFiles MakeTlsFiles(const std::filesystem::path& dir) {
    // The paths are matched to the struct's fields by position, so this list must keep the order
    // of the fields.
    TlsFiles files{dir / "ca.crt",     dir / "ca.key",     dir / "server.crt",     dir / "server.key",
                   dir / "client.crt", dir / "client.key", dir / "other-ca.crt", dir / "other-server.crt",
                   dir / "other-server.key"};
    // Turns a failing openssl call into an exception that carries its output, so the steps below
    // can rely on the files of the steps before them.
    const auto run = [](const std::vector<std::string>& argv) {
        const CommandResult result = RunCommand(argv);
        if (result.status != 0) throw std::runtime_error("openssl failed: " + result.output);
    };
    // Makes a self-signed certificate and its key in one call. The key is not encrypted, so a
    // server can load it without a passphrase.
    const auto makeCa = [&](const std::filesystem::path& cert, const std::filesystem::path& key,
                            const std::string& name) {
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=" + name});
    };
    // Two steps: a new key with a signing request, then a certificate issued for that request by
    // the given CA. The CA's files must already exist.
    const auto makeSigned = [&](const std::filesystem::path& cert, const std::filesystem::path& key,
                                const std::filesystem::path& ca_cert, const std::filesystem::path& ca_key,
                                const std::string& name, const std::string& extensions) {
        const std::filesystem::path request = cert.string() + ".csr";
        const std::filesystem::path ext = cert.string() + ".ext";
        // The extensions go through a file given at signing, because openssl x509 does not by
        // default take them over from the request.
        WriteFile(ext, extensions + "\n");
        run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key.string(), "-out", request.string(), "-subj", "/CN=" + name});
        run({"openssl", "x509", "-req", "-in", request.string(), "-CA", ca_cert.string(), "-CAkey", ca_key.string(),
             "-CAcreateserial", "-out", cert.string(), "-days", "1", "-extfile", ext.string()});
    };
    // Clients compare the host they connect to with these names, so both the name and the numeric
    // loopback address are listed.
    const std::string server_names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
    makeCa(files.ca_cert, files.ca_key, "quorvane test CA");
    makeSigned(files.server_cert, files.server_key, files.ca_cert, files.ca_key, "localhost", server_names);
    makeSigned(files.client_cert, files.client_key, files.ca_cert, files.ca_key, "quorvane",
               "extendedKeyUsage=clientAuth");
    const std::filesystem::path other_ca_key = dir / "other-ca.key";
    makeCa(files.other_ca_cert, other_ca_key, "another CA");
    // Has the same names as the first server certificate and differs in its issuer, so a client
    // that trusts the first CA rejects it for that reason and not for a wrong host.
    makeSigned(files.other_server_cert, files.other_server_key, files.other_ca_cert, other_ca_key, "localhost",
               server_names);
    return files;
}

// Looks up the number in the third field of a colon-separated account file, the layout of
// /etc/passwd and /etc/group.
long AccountId(const std::string& file_text, const std::string& name) {
    std::istringstream lines(file_text);
    for (std::string line; std::getline(lines, line);) {
        // The colon is part of the comparison, so looking for www does not match a line for
        // www-data.
        if (!line.starts_with(name + ":")) continue;
        // The search starts behind the name's colon and finds the end of the second field. In
        // redis:x:112:119 the name has 5 characters, the search from 6 finds the colon at 7, and
        // the number runs from 8 up to the colon at 11.
        const std::size_t id_start = line.find(':', name.size() + 1) + 1;
        return std::stol(line.substr(id_start, line.find(':', id_start) - id_start));
    }
    return -1;
}

std::string SharedRedisAddress() {
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv("QUORVANE_TEST_REDIS_ADDR");
    return v != nullptr ? v : "";
}

RedisServer::RedisServer(std::vector<std::string> extra_args) : extra_args_(std::move(extra_args)) {
    for (int attempt = 1;; ++attempt) {
        // The new port is reserved before the assignment releases the old one, so a retry cannot
        // be given the port that was just found taken.
        port_ = std::make_unique<HeldPort>();
        // launch returns normally in two cases, listening or port taken. Other failures throw and
        // end the loop, so only a taken port is tried again.
        if (launch() == Launch::kListening) return;
        if (attempt == 5) throw std::runtime_error("redis-server found each of 5 ports taken");
    }
}

// A socket path involves no port that could be taken, so a single launch is enough.
RedisServer::RedisServer(UnixSocket socket, std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)), unix_socket_(std::move(socket.path)) {
    Start();
}

RedisServer::RedisServer(Tls tls, std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)), tls_(std::move(tls)) {
    for (int attempt = 1;; ++attempt) {
        port_ = std::make_unique<HeldPort>();
        // The server gets a TLS port and a plain one. A retry replaces both, since launch does not
        // say which of them was taken.
        plain_port_ = std::make_unique<HeldPort>();
        if (launch() == Launch::kListening) return;
        if (attempt == 5) throw std::runtime_error("redis-server found each of 5 ports taken");
    }
}

RedisServer::~RedisServer() { Stop(); }

std::string RedisServer::address() const {
    return unix_socket_.empty() ? "127.0.0.1:" + std::to_string(port()) : unix_socket_.string();
}

// Launches on the port or path chosen at construction. Stop leaves the port reserved, so a test
// can stop the server and start it again at the same address.
void RedisServer::Start() {
    if (launch() != Launch::kListening) {
        throw std::runtime_error("redis-server could not have its port again: " + ReadFile(dir_.path() / "redis.log"));
    }
}

RedisServer::Launch RedisServer::launch() {
    Process::Options options;
    if (tls_) {
        options.argv = {"redis-server", "--port", std::to_string(plain_port_->port()), "--tls-port",
                        std::to_string(port()), "--bind", "127.0.0.1", "--tls-cert-file", tls_->cert.string(),
                        "--tls-key-file", tls_->key.string(), "--tls-auth-clients",
                        tls_->auth_clients ? "yes" : "no"};
        // Without a CA file the option is left out altogether.
        if (!tls_->ca.empty()) options.argv.insert(options.argv.end(), {"--tls-ca-cert-file", tls_->ca.string()});
    } else if (unix_socket_.empty()) {
        options.argv = {"redis-server", "--port", std::to_string(port()), "--bind", "127.0.0.1"};
    } else {
        // A socket left behind by a killed server is replaced.
        options.argv = {"redis-server", "--port", "0", "--unixsocket", unix_socket_.string(),
                        "--unixsocketperm", "700"};
    }
    options.argv.insert(options.argv.end(), {"--save", "", "--appendonly", "no", "--dir", dir_.path().string()});
    options.argv.insert(options.argv.end(), extra_args_.begin(), extra_args_.end());
    // Process empties this file at each launch, so the text searched below cannot come from an
    // earlier attempt.
    options.stdout_path = dir_.path() / "redis.log";
    process_ = std::make_unique<Process>(options);
    if (!unix_socket_.empty()) {
        // The wait ends when a connection succeeds or the process has died, so a failed start does
        // not use up the ten seconds. Which of the two it was is decided afterwards by asking
        // Running again.
        const bool up = WaitFor([&] {
            const int fd = connectToUnixSocket(unix_socket_.string());
            if (fd < 0) return !process_->Running();
            ::close(fd);
            return true;
        }, 10s);
        if (up && process_->Running()) return Launch::kListening;
        throw std::runtime_error("redis-server did not start: " + ReadFile(dir_.path() / "redis.log"));
    }
    // Listening is read from the kernel's tables for this very process: a
    // connect could reach whichever server has the port.
    const bool settled = WaitFor([&] {
        const std::vector<int> listening = ListeningPorts(process_->pid());
        // Ends the wait on death as well as on success, so a server that exits because its port is
        // taken is noticed at once.
        return !process_->Running() || std::find(listening.begin(), listening.end(), port()) != listening.end();
    }, 20s);
    if (settled && process_->Running()) return Launch::kListening;
    const std::string log = ReadFile(dir_.path() / "redis.log");
    // Ends a server that is still running but not listening, and reaps it, before the caller tries
    // again or the exception leaves.
    process_.reset();
    // "Could not create server TCP listening socket 127.0.0.1:PORT: bind: Address already in use"
    if (settled && log.find("Address already in use") != std::string::npos) return Launch::kPortTaken;
    throw std::runtime_error("redis-server did not start: " + log);
}

// Kills without a chance to shut down cleanly, as a crash would. With no process it does nothing,
// so calling it again, as the destructor may, has no effect.
void RedisServer::Stop() {
    if (process_) {
        process_->Signal(SIGKILL);
        (void)process_->WaitExit(5s);
        process_.reset();
    }
}

// Returns the value of the first matching line; HeaderCount tells whether there are more.
// HasHeader is the way to tell a missing header from one with no value.
std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return "";
}

bool HttpResponse::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

std::size_t HttpResponse::HeaderCount(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
    return n;
}

// A failed connection leaves fd_ at -1. Send and Fill check for that and report failure.
HttpClient::HttpClient(int port, const std::string& host) { fd_ = connectTo(host, port); }

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the client as closed, so a second Close, or the destructor, does not close a
    // descriptor number that has been reused since.
    fd_ = -1;
}

bool HttpClient::Send(std::string_view raw) { return fd_ >= 0 && sendAll(fd_, raw); }

// Waits for more data and appends one received piece to buffer_. False means that nothing was
// added: eof_ is then set if the connection has ended, and unset if time ran out.
bool HttpClient::Fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 100 ms at a time, then goes round to look at the deadline again. The
        // explicit type is needed because the two arguments of min differ in type.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (r <= 0) continue;
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 is an orderly close. An error such as a reset is treated the same way, as the end of
        // the connection.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        // Counts what has come over the whole connection, whereas buffer_ shrinks as Read takes
        // answers out.
        bytes_received_ += static_cast<std::size_t>(n);
        return true;
    }
}

// Takes one answer from the front of the buffer and leaves later bytes for the next call. The
// deadline covers the whole answer. When it returns nothing, the buffer keeps what arrived.
std::optional<HttpResponse> HttpClient::Read(bool head, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
    }
    HttpResponse r;
    const std::string head_text = buffer_.substr(0, header_end);
    std::size_t pos = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, pos);
    {
        // In HTTP/1.1 404 Not Found the blanks are at 8 and 12: the version is what precedes the
        // first, atoi reads 404 up to the second, and the reason is the rest, blanks included.
        const auto sp1 = status_line.find(' ');
        const auto sp2 = status_line.find(' ', sp1 + 1);
        r.version = status_line.substr(0, sp1);
        r.status = std::atoi(status_line.c_str() + sp1 + 1);
        r.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
    }
    // pos stands on the CRLF before the next line. The last header has no CRLF behind it, because
    // head_text stops before the blank line, so end becomes npos there and the loop finishes.
    while (pos != std::string::npos && pos < head_text.size()) {
        const std::size_t start = pos + 2;
        std::size_t end = head_text.find("\r\n", start);
        const std::string line = head_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // Blanks around a value are not part of it. A value made of blanks alone has no first
            // character to find and is handled separately.
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t");
            value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end;
    }
    std::size_t consumed = header_end + 4;
    // These answers end at the blank line even if they carry a Content-Length, as an answer to
    // HEAD may. Waiting for a body would last until the deadline.
    const bool no_body = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (!no_body) {
        if (r.HasHeader("Content-Length")) {
            const std::size_t len = std::stoull(r.Header("Content-Length"));
            while (buffer_.size() < consumed + len) {
                if (!Fill(deadline)) return std::nullopt;
            }
            r.body = buffer_.substr(consumed, len);
            consumed += len;
        } else if (iequals(r.Header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                std::size_t eol;
                while ((eol = buffer_.find("\r\n", consumed)) == std::string::npos) {
                    if (!Fill(deadline)) return std::nullopt;
                }
                // The size line is hexadecimal: 1a means 26 bytes. stoull stops at the first other
                // character, so an extension after a semicolon is ignored.
                const std::size_t len = std::stoull(buffer_.substr(consumed, eol - consumed), nullptr, 16);
                // The chunk's data is followed by a CRLF of its own, which must have arrived too
                // before consumed can move past it.
                while (buffer_.size() < eol + 2 + len + 2) {
                    if (!Fill(deadline)) return std::nullopt;
                }
                r.body += buffer_.substr(eol + 2, len);
                consumed = eol + 2 + len + 2;
                // A chunk of size 0 marks the end. It is handled like the others first, so that
                // its final CRLF is consumed as well.
                if (len == 0) break;
            }
        } else {
            // With neither header the body lasts until the server closes. Fill also returns false
            // at the deadline, so in that case the body is what had arrived by then.
            while (Fill(deadline)) {
            }
            r.body = buffer_.substr(consumed);
            consumed = buffer_.size();
        }
    }
    r.raw = buffer_.substr(0, consumed);
    // Removes exactly this answer. Bytes of a following one on the same connection stay at the
    // front for the next Read.
    buffer_.erase(0, consumed);
    return r;
}

// Data that arrives while waiting is kept in the buffer and does not count as a failure. An end
// already seen by an earlier Read gives true at once.
bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // False with eof_ still unset means that the time is up or the client itself is closed, so
        // waiting longer is pointless.
        if (!Fill(deadline) && !eof_) return false;
    }
    return true;
}

// Opens a connection for one request and closes it on return. No answer means that connecting,
// sending or reading failed.
std::optional<HttpResponse> HttpExchange(int port, std::string_view raw, bool head, std::chrono::milliseconds timeout) {
    HttpClient client(port);
    if (!client.connected() || !client.Send(raw)) return std::nullopt;
    return client.Read(head, timeout);
}

std::optional<HttpResponse> HttpGet(int port, std::string_view target) {
    // Connection: close asks the server to end the connection after answering, so an answer
    // without a length ends promptly too.
    return HttpExchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

std::optional<HttpResponse> HttpPost(int port, std::string_view target, std::string_view body,
                                     std::string_view content_type) {
    std::string raw = "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!content_type.empty()) raw += "Content-Type: " + std::string(content_type) + "\r\n";
    // The length is taken from the body itself, so bodies with zero bytes or line ends are sent
    // whole.
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    raw += body;
    return HttpExchange(port, raw);
}

std::string CounterConf(std::string_view redis_address, std::string_view runmode, std::string_view db,
                        std::string_view extra) {
    // extra goes in unchanged after a complete line, so it can begin directly with a further
    // setting.
    return "appname = qtest\nrunmode = " + std::string(runmode) + "\nredisAddress = " + std::string(redis_address) +
           "\nredisDb = " + std::string(db) + "\n" + std::string(extra);
}

namespace {
// The fixed text around the value in the service's answers. The functions below compare it byte
// for byte instead of parsing JSON, so an extra blank or another field order counts as no match.
constexpr std::string_view kSuccessPrefix = R"({"s":1,"m":"success","d":)";
constexpr std::string_view kErrorPrefix = R"({"s":5,"m":")";
constexpr std::string_view kErrorSuffix = R"(","d":[]})";
}  // namespace

// Starts one client per entry, so a port listed twice gets two. The result is sorted and has
// ports.size() * per_client entries; with 2 ports and 3 requests each it can be compared with
// OneTo(6), which shows both gaps and repeats.
std::vector<long long> ContributeConcurrently(const std::vector<int>& ports, int per_client) {
    std::mutex mutex;
    std::vector<long long> seen;
    std::vector<std::thread> clients;
    for (const int port : ports) {
        // port is copied because the loop variable changes while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before the function
        // returns.
        clients.emplace_back([&, port] {
            HttpClient client(port);
            for (int i = 0; i < per_client; ++i) {
                client.Send("POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
                const auto answer = client.Read();
                // A failed request is recorded as -1 rather than left out, so the count stays
                // right and failures sort to the front.
                const long long value = answer && answer->status == 200 ? SuccessValue(answer->body) : -1;
                std::lock_guard lock(mutex);
                seen.push_back(value);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    std::sort(seen.begin(), seen.end());
    return seen;
}

std::vector<long long> OneTo(std::size_t n) {
    std::vector<long long> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<long long>(i) + 1;
    return values;
}

long long SuccessValue(std::string_view body) {
    if (!body.starts_with(kSuccessPrefix) || !body.ends_with('}')) return -1;
    // What lies between the prefix and the closing brace is the number. For a value of 42 the body
    // has 28 characters, and 28 - 25 - 1 leaves 2. Text there that does not start with a number
    // makes stoll throw.
    return std::stoll(std::string(body.substr(kSuccessPrefix.size(), body.size() - kSuccessPrefix.size() - 1)));
}

// The inverse of SuccessValue, for comparing whole bodies.
std::string SuccessBody(long long value) { return std::string(kSuccessPrefix) + std::to_string(value) + "}"; }

std::string ErrorText(std::string_view body) {
    if (!body.starts_with(kErrorPrefix) || !body.ends_with(kErrorSuffix)) return "";
    // Cuts the message out between prefix and suffix. JSON escapes in it are left as they are.
    return std::string(body.substr(kErrorPrefix.size(), body.size() - kErrorPrefix.size() - kErrorSuffix.size()));
}

// Lays out a working directory, starts the program in it and, if asked, waits until it listens.
// Everything is written before the start, because the program may read its files at once.
Service::Service(Options options) {
    std::string conf;
    // Port 0 lets the system choose, so services in parallel tests do not collide; WaitListening
    // then finds out which port it was.
    if (options.add_listen) conf = "httpaddr = 127.0.0.1:0\nhttpport = 0\n";
    conf += options.conf;
    WriteFile(dir_.path() / "conf" / "app.conf", conf);
    for (const auto& [name, content] : options.files) WriteFile(dir_.path() / name, content);
    Process::Options p;
    p.argv = {options.binary.empty() ? std::string(QUORVANE_BINARY) : options.binary};
    p.cwd = dir_.path();
    p.env = options.env;
    p.stdout_path = dir_.path() / "stdout.txt";
    p.stderr_path = dir_.path() / "stderr.txt";
    p.close_output = options.close_output;
    p.passed_sockets = options.passed_sockets;
    // Sanitizer reports must fail loudly but never hang the test on a leak check of a killed child.
    p.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    process_ = std::make_unique<Process>(p);
    if (options.wait_listening && !WaitListening()) {
        std::string ports;
        // Lists the ports without the filtering done by WaitListening, so the message also shows
        // those that were left out.
        for (const int port : ListeningPorts(process_->pid())) ports += " " + std::to_string(port);
        throw std::runtime_error("service did not start listening on one port it was not given (listening on:" +
                                 ports + "); stderr: " + Stderr() + " stdout: " + Stdout());
    }
}

Service::~Service() {
    if (process_ && process_->Running()) {
        // The program is killed and reaped here, before the members are destroyed, so it no longer
        // writes into the directory when that is removed.
        process_->Signal(SIGKILL);
        (void)process_->WaitExit(5s);
    }
}

std::string Service::Stdout() const { return ReadFile(dir_.path() / "stdout.txt"); }
std::string Service::Stderr() const { return ReadFile(dir_.path() / "stderr.txt"); }

bool Service::WaitListening(std::chrono::milliseconds timeout) {
    return WaitFor([&] {
        // Ends the wait early when the program has died. The check behind the wait then turns that
        // into false.
        if (!process_->Running()) return true;
        // Leaving out listening sockets the service inherited from this
        // process (Asio opens its sockets without close-on-exec), and the
        // ports this test holds for the service's other listeners.
        std::vector<int> listening = listeningPortsOf(process_->pid(), socketInodesOf(::getpid()));
        std::erase_if(listening, isHeld);
        // None means not yet. With several it is unclear which one is meant, so the wait goes on
        // until one is left or time runs out.
        if (listening.size() != 1) return false;
        port_ = listening.front();
        return true;
    }, timeout) && process_->Running();
}

// Asks the service to stop and returns true once its port no longer listens. The process may still
// be running then, so a test can watch how it treats connections that are already open.
bool Service::StopAccepting(std::chrono::milliseconds timeout) {
    process_->Signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer may hold the signal back for good; see Process::WaitExit.
    auto resend_at = std::chrono::steady_clock::now() + 5s;
#endif
    // Looks at the kernel's table instead of connecting, because a connection made as a probe
    // would itself be one more client for the service to deal with while stopping.
    const auto listening = [&] {
        const std::vector<int> ports = ListeningPorts(process_->pid());
        return std::find(ports.begin(), ports.end(), port_) != ports.end();
    };
    while (process_->Running() && listening()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
#if defined(__SANITIZE_THREAD__)
        if (std::chrono::steady_clock::now() > resend_at) {
            process_->Signal(SIGTERM);
            resend_at += 5s;
        }
#endif
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace testsupport
