// Load for the live count: many clients following GET /v1/stream at once.
//   watchers latency <port,...> <count> <post-port> <rate> <seconds>
//       opens <count> streams spread over the ports, waits for each one's
//       first event, then makes <rate> contributions a second for <seconds>
//       through <post-port> (one kept-alive connection). For each value
//       answered, the time from the answer to the moment the last stream has
//       shown it (or a later value: streams skip values they had no time
//       for) is noted; prints the count of streams that ended on the final
//       value, and p50, p99 and the largest of those times in ms.
//   watchers idle <port> <count> <seconds>
//       opens <count> streams, waits for each one's first event, holds them
//       for <seconds>; prints how many were open at the end.
//   watchers storm <port> <count> <value> <seconds>
//       opens <count> streams at once (a reconnect storm), waits at most
//       <seconds> for every one to show <value>; prints how many are open and
//       how many ended on <value>.
// One thread reads every stream through epoll; the contributions have a
// thread of their own. The descriptor limit is raised to its hard limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Stream {
    int fd = -1;
    bool head_done = false;
    bool open = false;
    long long latest = -1;  // the last id seen
    std::string pending;    // bytes of an event not complete yet
    // Behind nginx, an HTTP/1.1 client gets the stream in chunks.
    bool chunked = false;
    std::string raw;              // chunked bytes not decoded yet
    std::size_t chunk_left = 0;   // payload bytes left in the current chunk
    bool chunk_crlf = false;      // the CRLF after a chunk's payload is due
};

// Moves the payload of whole or partial chunks from s.raw into s.pending.
void dechunk(Stream& s) {
    for (;;) {
        if (s.chunk_crlf) {
            if (s.raw.size() < 2) return;
            s.raw.erase(0, 2);
            s.chunk_crlf = false;
        }
        if (s.chunk_left == 0) {
            const std::size_t line = s.raw.find("\r\n");
            if (line == std::string::npos) return;
            s.chunk_left = std::strtoul(s.raw.c_str(), nullptr, 16);
            s.raw.erase(0, line + 2);
            if (s.chunk_left == 0) return;  // the last chunk: the stream ends
        }
        const std::size_t take = std::min(s.chunk_left, s.raw.size());
        s.pending.append(s.raw, 0, take);
        s.raw.erase(0, take);
        s.chunk_left -= take;
        if (s.chunk_left > 0) return;
        s.chunk_crlf = true;
    }
}

class Streams {
public:
    // Opens `count` streams round robin over `ports`; false when one fails.
    bool Open(const std::vector<int>& ports, int count) {
        epoll_ = ::epoll_create1(0);
        streams_.resize(static_cast<std::size_t>(count));
        static const std::string request =
            "GET /v1/stream HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            Stream& s = streams_[static_cast<std::size_t>(i)];
            s.fd = connectTo(ports[static_cast<std::size_t>(i) % ports.size()]);
            if (s.fd < 0) {
                std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
                return false;
            }
            if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
            s.open = true;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
            // Keep the kernel's queues short while connecting thousands.
            if (i % 256 == 255) Poll(0);
        }
        return true;
    }

    // Reads whatever is there, waiting at most `timeout_ms`.
    void Poll(int timeout_ms) {
        epoll_event events[256];
        const int n = ::epoll_wait(epoll_, events, 256, timeout_ms);
        for (int k = 0; k < n; ++k) read(streams_[events[k].data.u32]);
    }

    int Open() const {
        return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [](const Stream& s) { return s.open; }));
    }
    int AtLeast(long long value) const {
        return static_cast<int>(
            std::count_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.open && s.latest >= value; }));
    }
    int WithFirstEvent() const { return AtLeast(0); }

    // Called with the stream's old and new latest id.
    std::function<void(long long, long long)> on_advance;

private:
    void read(Stream& s) {
        char chunk[16384];
        const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            s.open = false;
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
            ::close(s.fd);
            return;
        }
        (s.chunked ? s.raw : s.pending).append(chunk, static_cast<std::size_t>(n));
        if (!s.head_done) {
            const std::size_t end = s.pending.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (s.pending.compare(0, 12, "HTTP/1.1 200") != 0) {
                std::fprintf(stderr, "refused: %.*s\n", static_cast<int>(std::min<std::size_t>(end, 80)), s.pending.data());
                s.open = false;
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
                ::close(s.fd);
                return;
            }
            s.head_done = true;
            s.chunked = s.pending.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos;
            if (s.chunked) {
                s.raw = s.pending.substr(end + 4);
                s.pending.clear();
            } else {
                s.pending.erase(0, end + 4);
            }
        }
        if (s.chunked) dechunk(s);
        std::size_t from = 0;
        for (std::size_t end = s.pending.find("\n\n"); end != std::string::npos; end = s.pending.find("\n\n", from)) {
            const std::string_view event(s.pending.data() + from, end - from);
            if (event.starts_with("id: ")) {
                const long long id = std::atoll(event.data() + 4);
                if (id > s.latest) {
                    const long long before = s.latest;
                    s.latest = id;
                    if (on_advance) on_advance(before, id);
                }
            } else if (event.starts_with("data: ") && s.latest < 0) {
                s.latest = 0;  // before the first contribution: an event without an id
            }
            from = end + 2;
        }
        s.pending.erase(0, from);
    }

    int epoll_ = -1;
    std::vector<Stream> streams_;
};

// One kept-alive connection for contributions; the value each answer gives.
class Contributor {
public:
    explicit Contributor(int port) : fd_(connectTo(port)) {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    long long Contribute() {
        static const std::string request = "POST /v1/contribution HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
        std::string answer;
        char chunk[4096];
        for (;;) {
            const std::size_t head_end = answer.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::size_t length_at = answer.find("Content-Length: ");
                const std::size_t length = length_at == std::string::npos ? 0 : std::strtoul(answer.c_str() + length_at + 16, nullptr, 10);
                if (answer.size() >= head_end + 4 + length) {
                    const std::size_t d = answer.find("\"d\":", head_end);
                    return d == std::string::npos ? -1 : std::atoll(answer.c_str() + d + 4);
                }
            }
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return -1;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
};

void raiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::vector<int> ports(const char* list) {
    std::vector<int> out;
    for (const char* p = list; *p != '\0';) {
        out.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return out;
}

bool waitFirstEvents(Streams& streams, int count) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (streams.WithFirstEvent() < count && Clock::now() < deadline) streams.Poll(50);
    return streams.WithFirstEvent() == count;
}

int latency(const std::vector<int>& watch_ports, int count, int post_port, double rate, double seconds) {
    Streams streams;
    if (!streams.Open(watch_ports, count) || !waitFirstEvents(streams, count)) {
        std::fprintf(stderr, "only %d of %d streams got their first event\n", streams.WithFirstEvent(), count);
        return 1;
    }
    const int total = static_cast<int>(rate * seconds);
    std::mutex mutex;
    std::vector<std::pair<long long, Clock::time_point>> answered;  // value, when its answer arrived
    std::atomic<bool> done{false};
    std::thread contributions([&] {
        Contributor contributor(post_port);
        const auto start = Clock::now();
        for (int i = 0; i < total; ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate)));
            const long long value = contributor.Contribute();
            const auto at = Clock::now();
            std::lock_guard lock(mutex);
            answered.emplace_back(value, at);
        }
        done = true;
    });

    // How many streams have shown each value (or a later one), and when the last did.
    std::vector<int> seen;
    std::vector<Clock::time_point> all_seen;
    long long base = -1;
    streams.on_advance = [&](long long before, long long after) {
        if (base < 0) base = before < 0 ? 0 : before;  // every stream starts on the same value
        const long long from = std::max(before, base) + 1;
        for (long long v = from; v <= after; ++v) {
            const std::size_t i = static_cast<std::size_t>(v - base);
            if (seen.size() <= i) {
                seen.resize(i + 1, 0);
                all_seen.resize(i + 1);
            }
            if (++seen[i] == count) all_seen[i] = Clock::now();
        }
    };
    while (!done) streams.Poll(20);
    contributions.join();
    long long final_value = -1;
    for (const auto& [value, at] : answered) final_value = std::max(final_value, value);
    const auto settle = Clock::now() + std::chrono::seconds(10);
    while (streams.AtLeast(final_value) < streams.Open() && Clock::now() < settle) streams.Poll(20);

    std::vector<double> ms;
    int unseen = 0;
    for (const auto& [value, at] : answered) {
        const std::size_t i = static_cast<std::size_t>(value - base);
        if (base < 0 || value <= base || i >= seen.size() || seen[i] < count) {
            ++unseen;
            continue;
        }
        ms.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(all_seen[i] - at).count()));
    }
    std::sort(ms.begin(), ms.end());
    const auto pct = [&](double p) { return ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))]; };
    std::printf("streams %d open %d on_final %d final %lld contributions %zu not_seen_by_all %d p50_ms %.1f p99_ms %.1f max_ms %.1f\n",
                count, streams.Open(), streams.AtLeast(final_value), final_value, answered.size(), unseen, pct(0.5),
                pct(0.99), ms.empty() ? -1.0 : ms.back());
    return 0;
}

int idle(int port, int count, double seconds) {
    Streams streams;
    if (!streams.Open({port}, count) || !waitFirstEvents(streams, count)) {
        std::fprintf(stderr, "only %d of %d streams got their first event\n", streams.WithFirstEvent(), count);
        return 1;
    }
    std::printf("open %d\n", streams.Open());
    std::fflush(stdout);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) streams.Poll(100);
    std::printf("open %d\n", streams.Open());
    return 0;
}

int storm(int port, int count, long long value, double seconds) {
    Streams streams;
    if (!streams.Open({port}, count)) {
        std::fprintf(stderr, "could not open %d streams\n", count);
        return 1;
    }
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (streams.AtLeast(value) < streams.Open() && Clock::now() < until) streams.Poll(50);
    // A moment more: a later event would show a stream moving past the value.
    const auto settle = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < settle) streams.Poll(50);
    std::printf("streams %d open %d on_value %d value %lld\n", count, streams.Open(),
                streams.AtLeast(value) - streams.AtLeast(value + 1), value);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "latency" && argc == 7) {
        return latency(ports(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]), std::atof(argv[6]));
    }
    if (mode == "idle" && argc == 5) return idle(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
    if (mode == "storm" && argc == 6) {
        return storm(std::atoi(argv[2]), std::atoi(argv[3]), std::atoll(argv[4]), std::atof(argv[5]));
    }
    std::fprintf(stderr,
                 "usage: watchers latency <port,...> <count> <post-port> <rate> <seconds>\n"
                 "       watchers idle <port> <count> <seconds>\n"
                 "       watchers storm <port> <count> <value> <seconds>\n");
    return 2;
}
