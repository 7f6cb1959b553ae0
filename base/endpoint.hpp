// The text of a TCP endpoint as error texts and request records show it:
// "127.0.0.1:6379", or "[::1]:6379" for IPv6. Pure; safe from any thread.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace base {

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace base
