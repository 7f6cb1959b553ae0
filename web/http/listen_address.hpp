// The listen address: formed from the settings, then parsed and resolved to
// the one endpoint the server binds. Runs once at start-up; the error texts
// name the address and the reason the way the socket layer's own do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace web {

// `host`, ":" and `port` in decimal (with its minus sign when negative);
// `host` alone when `port` is 0.
std::string FormListenAddress(std::string_view host, std::int64_t port);

struct ListenEndpoint {
    boost::asio::ip::tcp::endpoint endpoint;
    bool dual_stack = false;  // an IPv6 wildcard that takes IPv4 connections too
};

// "host:port", "[v6]:port", ":port" (all interfaces), or "" (port 80 on all
// interfaces). The port is a number or a service name; a host that is not a
// literal is looked up and one of its addresses taken, IPv4 first. With
// `ipv4_only` only IPv4 addresses will do. Errors read like
// "listen tcp: address localhost: missing port in address" or
// "listen tcp4 [::1]:80: address ::1: non-IPv4 address".
base::Result<ListenEndpoint> ResolveListenAddress(std::string_view address, bool ipv4_only);

// Whether `address` leaves the choice of port to the system: its port is
// written as 0 or not at all ("127.0.0.1:0", ":0", "[::1]:00", "127.0.0.1:").
bool LeavesPortToSystem(std::string_view address);

// `address` with its port written as `port`: how to name the address a
// server listens on once the system has chosen its port.
std::string WithChosenPort(std::string_view address, std::uint16_t port);

// "tcp" or "tcp4": the network named in listen and accept error texts.
std::string_view ListenNetwork(bool ipv4_only);

}  // namespace web
