// The least work an HTTP-to-Redis counter can do, as a reference for the
// benchmark: one thread, epoll, one Redis connection per client connection,
// and exactly four socket calls per request (read the request, send INCR,
// read the reply, send a fixed-layout answer). No parsing beyond finding the
// end of the request head, no routing, no pool, no time-outs. Whatever the
// service costs above this is its own overhead; what this costs is the
// machine's.
//   floor <listen-port> <redis-port> <key>
// Only requests without a body (as the benchmark sends them) are understood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Pair;

struct Side {
    int fd = -1;
    bool redis = false;
    Pair* pair = nullptr;
};

struct Pair {
    Side client;
    Side redis;
    std::string head;  // request bytes up to the blank line
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void watch(int ep, Side& side) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &side;
    epoll_ctl(ep, EPOLL_CTL_ADD, side.fd, &e);
}

// Closed at once, freed after the batch: the batch may still name its other side.
void drop(Pair* p, std::vector<Pair*>& dead) {
    close(p->client.fd);
    close(p->redis.fd);
    p->client.fd = p->redis.fd = -1;
    dead.push_back(p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: floor <listen-port> <redis-port> <key>\n");
        return 2;
    }
    const int redisPort = std::atoi(argv[2]);
    const std::string_view key = argv[3];
    const std::string command = "*2\r\n$4\r\nINCR\r\n$" + std::to_string(key.size()) + "\r\n" +
                                std::string(key) + "\r\n";

    const int one = 1;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = loopback(std::atoi(argv[1]));
    if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1024) != 0) {
        std::perror("floor: listen");
        return 1;
    }
    const int ep = epoll_create1(0);
    Side accepting{listener};
    watch(ep, accepting);

    epoll_event events[256];
    char buf[4096];
    char answer[256];
    std::vector<Pair*> dead;
    for (;;) {
        const int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            Side* side = static_cast<Side*>(events[i].data.ptr);
            if (side == &accepting) {
                for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    const int r = socket(AF_INET, SOCK_STREAM, 0);
                    const sockaddr_in ra = loopback(redisPort);
                    if (connect(r, reinterpret_cast<const sockaddr*>(&ra), sizeof ra) != 0) {
                        close(r);
                        close(c);
                        continue;
                    }
                    setsockopt(r, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto* p = new Pair;
                    p->client = {c, false, p};
                    p->redis = {r, true, p};
                    watch(ep, p->client);
                    watch(ep, p->redis);
                }
                continue;
            }
            Pair* p = side->pair;
            if (side->fd < 0) continue;
            const ssize_t got = recv(side->fd, buf, sizeof buf, 0);
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0) {
                drop(p, dead);
                continue;
            }
            if (!side->redis) {
                p->head.append(buf, static_cast<size_t>(got));
                if (p->head.find("\r\n\r\n") == std::string::npos) continue;
                p->head.clear();
                send(p->redis.fd, command.data(), command.size(), 0);
                continue;
            }
            // An integer reply, ":<digits>\r\n", arrives whole at this size.
            const std::string_view reply(buf, static_cast<size_t>(got));
            const std::string_view digits = reply.substr(1, reply.size() - 3);
            char body[64];
            const int bodyLen =
                std::snprintf(body, sizeof body, "{\"s\":1,\"m\":\"success\",\"d\":%.*s}", static_cast<int>(digits.size()), digits.data());
            const int len = std::snprintf(answer, sizeof answer,
                                          "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                                          "Content-Type: application/json; charset=utf-8\r\n"
                                          "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n%s",
                                          bodyLen, body);
            send(p->client.fd, answer, static_cast<size_t>(len), 0);
        }
        for (Pair* p : dead) delete p;
        dead.clear();
    }
}
