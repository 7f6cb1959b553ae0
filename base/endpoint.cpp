/*
 * Brackets an IPv6 address so that the colons inside it cannot be mistaken for the one before the
 * port, which is appended last in decimal.
 */
#include "base/endpoint.hpp"

#include "base/text.hpp"

namespace base {

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const boost::asio::ip::address address = endpoint.address();
    std::string text;
    if (address.is_v6()) {
        text.push_back('[');
        text.append(address.to_string());
        text.push_back(']');
    } else {
        text = address.to_string();
    }
    text.push_back(':');
    AppendDecimal(text, endpoint.port());
    return text;
}

}  // namespace base
