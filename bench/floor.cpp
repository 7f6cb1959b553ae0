// The least work an HTTP-to-Redis counter can do, as a reference for the
// benchmark: one thread, epoll, no parsing beyond finding the end of the
// request head, no routing, no pool, no time-outs. Whatever the service costs
// above this is its own overhead; what this costs is the machine's.
// It reaches Redis in one of two ways:
//   paired (the default): one Redis connection per client connection, and
//     exactly four socket calls per request (read the request, send INCR,
//     read the reply, send a fixed-layout answer);
//   pipelined: ONE Redis connection for every client. The INCRs of all the
//     requests read in one epoll_wait round leave in one write, and the
//     replies go back to the clients in the order the commands were sent.
//   floor [--pipelined] <listen-port> <redis-port> <key>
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
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kMaxEvents = 256;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void watch(int ep, int fd, void* tag) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = tag;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
}

void noDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Blocking on purpose: a send to Redis never has to be resumed later, and
// reads only happen once epoll says a reply is there.
int connectRedis(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in at = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    noDelay(fd);
    return fd;
}

int listenOn(int port) {
    const int one = 1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 1024) != 0) {
        std::perror("floor: listen");
        return -1;
    }
    return fd;
}

std::string incrCommand(std::string_view key) {
    return "*2\r\n$4\r\nINCR\r\n$" + std::to_string(key.size()) + "\r\n" + std::string(key) + "\r\n";
}

// The same bytes for every answer but the number, and a fixed Date: the
// floor measures socket calls, not the clock.
void sendAnswer(int client, std::string_view digits) {
    char body[64];
    const int body_len = std::snprintf(body, sizeof body, "{\"s\":1,\"m\":\"success\",\"d\":%.*s}",
                                       static_cast<int>(digits.size()), digits.data());
    char answer[256];
    const int len = std::snprintf(answer, sizeof answer,
                                  "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                                  "Content-Type: application/json; charset=utf-8\r\n"
                                  "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n%s",
                                  body_len, body);
    send(client, answer, static_cast<size_t>(len), 0);
}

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

// Closed at once, freed after the round: the round may still name its other side.
void drop(Pair* p, std::vector<Pair*>& dead) {
    close(p->client.fd);
    close(p->redis.fd);
    p->client.fd = p->redis.fd = -1;
    dead.push_back(p);
}

int servePaired(int ep, int listener, int redis_port, const std::string& command) {
    Side accepting{listener};
    watch(ep, listener, &accepting);
    epoll_event events[kMaxEvents];
    char buf[4096];
    std::vector<Pair*> dead;
    for (;;) {
        const int n = epoll_wait(ep, events, kMaxEvents, -1);
        for (int i = 0; i < n; ++i) {
            Side* side = static_cast<Side*>(events[i].data.ptr);
            if (side == &accepting) {
                for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    const int r = connectRedis(redis_port);
                    if (r < 0) {
                        close(c);
                        continue;
                    }
                    noDelay(c);
                    auto* p = new Pair;
                    p->client = {c, false, p};
                    p->redis = {r, true, p};
                    watch(ep, c, &p->client);
                    watch(ep, r, &p->redis);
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
                if (p->head.find(kHeadEnd) == std::string::npos) continue;
                p->head.clear();
                send(p->redis.fd, command.data(), command.size(), 0);
                continue;
            }
            // An integer reply, ":<digits>\r\n", arrives whole at this size.
            const std::string_view reply(buf, static_cast<size_t>(got));
            sendAnswer(p->client.fd, reply.substr(1, reply.size() - 3));
        }
        for (Pair* p : dead) delete p;
        dead.clear();
    }
}

struct Client {
    int fd = -1;              // -1 once the client has gone
    std::size_t pending = 0;  // INCRs sent for it whose replies have not come back
    std::string head;         // bytes of a request head not yet complete
};

int servePipelined(int ep, int listener, int redis_port, const std::string& command) {
    const int redis = connectRedis(redis_port);
    if (redis < 0) {
        std::perror("floor: connect to redis");
        return 1;
    }
    // Tags telling the two shared sockets apart from clients in epoll events.
    char accepting = 0;
    char from_redis = 0;
    watch(ep, listener, &accepting);
    watch(ep, redis, &from_redis);

    epoll_event events[kMaxEvents];
    char buf[4096];
    std::deque<Client*> waiting;  // one entry per INCR in flight, in the order sent
    std::string batch;            // the INCRs of this round, written once at its end
    std::string replies;          // bytes from Redis not yet matched to a client
    std::vector<Client*> dead;    // gone and owed nothing; freed after the round
    for (;;) {
        const int n = epoll_wait(ep, events, kMaxEvents, -1);
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &accepting) {
                for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    noDelay(c);
                    auto* client = new Client;
                    client->fd = c;
                    watch(ep, c, client);
                }
                continue;
            }
            if (tag == &from_redis) {
                const ssize_t got = recv(redis, buf, sizeof buf, 0);
                if (got <= 0) {
                    std::fprintf(stderr, "floor: redis closed the connection\n");
                    return 1;
                }
                replies.append(buf, static_cast<size_t>(got));
                std::size_t start = 0;
                // Every reply to INCR is one line; a line cut by the read waits for the next one.
                for (std::size_t end; (end = replies.find("\r\n", start)) != std::string::npos; start = end + 2) {
                    Client* client = waiting.front();
                    waiting.pop_front();
                    --client->pending;
                    if (client->fd >= 0) {
                        sendAnswer(client->fd, std::string_view(replies).substr(start + 1, end - start - 1));
                    } else if (client->pending == 0) {
                        dead.push_back(client);
                    }
                }
                replies.erase(0, start);
                continue;
            }
            auto* client = static_cast<Client*>(tag);
            if (client->fd < 0) continue;
            const ssize_t got = recv(client->fd, buf, sizeof buf, 0);
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0) {
                close(client->fd);
                client->fd = -1;
                // Replies still owed to it would otherwise land on a freed client.
                if (client->pending == 0) dead.push_back(client);
                continue;
            }
            client->head.append(buf, static_cast<size_t>(got));
            for (std::size_t end; (end = client->head.find(kHeadEnd)) != std::string::npos;) {
                client->head.erase(0, end + kHeadEnd.size());
                batch += command;
                waiting.push_back(client);
                ++client->pending;
            }
        }
        for (std::size_t sent = 0; sent < batch.size();) {
            const ssize_t wrote = send(redis, batch.data() + sent, batch.size() - sent, 0);
            if (wrote < 0) {
                std::perror("floor: send to redis");
                return 1;
            }
            sent += static_cast<std::size_t>(wrote);
        }
        batch.clear();
        for (Client* client : dead) delete client;
        dead.clear();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool pipelined = argc == 5 && std::strcmp(argv[1], "--pipelined") == 0;
    if (argc != 4 && !pipelined) {
        std::fprintf(stderr, "usage: floor [--pipelined] <listen-port> <redis-port> <key>\n");
        return 2;
    }
    char** args = argv + (pipelined ? 2 : 1);
    const int listener = listenOn(std::atoi(args[0]));
    if (listener < 0) return 1;
    const int redis_port = std::atoi(args[1]);
    const std::string command = incrCommand(args[2]);
    const int ep = epoll_create1(0);
    return pipelined ? servePipelined(ep, listener, redis_port, command)
                     : servePaired(ep, listener, redis_port, command);
}
