// Handing the listening sockets to a successor without closing them (the
// Graceful setting): on SIGHUP the executable on disk, so an upgraded binary,
// is started with this process's listening sockets passed the way a service
// manager passes them (web/http/passed_sockets.hpp) and a descriptor to say
// it serves on. Once it does, this process stops accepting and drains; a
// successor that ends first, or does not serve in time, leaves this process
// serving, and the reason goes to standard error (the successor's own
// reason, on the same standard error, comes first).
//
// Under a service manager that waits for readiness (NOTIFY_SOCKET), every
// start says READY=1 once it serves, and a successor also says it is the
// main process now (MAINPID), so the unit follows it.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace web {

// Takes what a predecessor left for this process (the descriptor to say
// "serving" on) out of the environment; once, at start-up, before anything
// could start a process of its own.
void AdoptHandover();

// This process serves: tells the predecessor waiting for it, if any, and the
// service manager.
void AnnounceServing();

// Starts the successor and waits at most `limit` for it to serve: true once
// it does; false, with the reason on standard error, when it could not be
// started, ended first or was too slow (it is then stopped).
boost::asio::awaitable<bool> HandOver(std::chrono::nanoseconds limit);

}  // namespace web
