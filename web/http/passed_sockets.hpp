// Listening sockets handed over by whoever started the process (a service
// manager's socket unit, or a predecessor handing its port on), the
// LISTEN_PID / LISTEN_FDS / LISTEN_FDNAMES convention: descriptors 3, 4, ...
// are already bound and listening. A listener takes the passed socket bound
// to its own address instead of binding one, so the port stays open across
// restarts: connections made while no process serves wait in its queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace web {

struct PassedSocket {
    int fd = -1;
    std::string name;  // from LISTEN_FDNAMES; "" when none was given
    boost::asio::ip::tcp::endpoint local;
};

// The sockets the three variables describe, starting at descriptor
// `first_fd`. None when LISTEN_PID is unset or names another process (the
// variables were meant for a parent and merely inherited). Every descriptor
// must be a listening TCP socket: anything else is an error naming it, as a
// socket unit that passes the wrong thing must not leave a port unserved in
// silence. The descriptors get close-on-exec.
base::Result<std::vector<PassedSocket>> ReadPassedSockets(std::string_view listen_pid, std::string_view listen_fds,
                                                          std::string_view listen_fdnames, pid_t self,
                                                          int first_fd = 3);

// Reads this process's variables into the set the listeners take from, then
// removes them from the environment so nothing the process starts mistakes
// them for its own. Once, at start-up, before any listener opens.
base::Status AdoptPassedSockets(int first_fd = 3);

// Whether any socket was passed at all: then every listener must find its own.
bool SocketsWerePassed();

// The passed socket bound to `wanted` (the same port, or any when `wanted`
// leaves it to the system; and the same address, or both a wildcard),
// removed from the set; none when no passed socket matches.
std::optional<PassedSocket> TakePassedSocket(const boost::asio::ip::tcp::endpoint& wanted);

// Ok when every passed socket was taken by a listener; otherwise the error
// naming the first left over.
base::Status CheckPassedSocketsTaken();

// "3 (127.0.0.1:8080)" or "3 \"http\" (127.0.0.1:8080)": how messages name one.
std::string DescribePassedSocket(const PassedSocket& socket);

// The listening sockets this process serves now, in the order they opened:
// what a successor is handed (web/handover.hpp). Servers enter theirs when
// they open and take them out before they close them.
void ListenerOpened(int fd);
void ListenerClosing(int fd);
std::vector<int> OpenListeners();

// Test hook: forget every adopted socket without closing it.
void ForgetPassedSocketsForTests();

}  // namespace web
