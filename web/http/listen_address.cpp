/*
 * Turns a configured host and port into the one endpoint to bind, and rewrites the address text
 * once the system has picked a port. ResolveListenAddress works in two stages: the port first, as
 * a number or a service name, then the host, as a wildcard, a literal or a looked-up name. A
 * failure in either stage returns at once with an error text that starts with the network name.
 * The lookups are synchronous, so the call blocks until the resolver answers.
 */
#include "web/http/listen_address.hpp"

#include <cctype>
#include <charconv>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/text.hpp"

namespace web {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

}  // namespace

std::string FormListenAddress(std::string_view host, std::int64_t port) {
    std::string address(host);
    if (port != 0) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
        // always fits and its error code can be dropped.
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
        (void)ec;
        address.push_back(':');
        address.append(digits, end);
    }
    return address;
}

bool LeavesPortToSystem(std::string_view address) {
    const base::Result<base::HostPort> split = base::SplitHostPort(address);
    if (!split.ok()) return false;
    const std::string_view port = split.value().port;
    // The search finds nothing both in an empty port and in one made of zeros, so "" and "00" give
    // true, while "080" stops at the 8 and a service name at its first letter.
    return port.find_first_not_of('0') == std::string_view::npos;
}

// Expects an address that has a colon, as LeavesPortToSystem requires: "[::1]:0" with port 8080
// becomes "[::1]:8080". With no colon, rfind's npos plus one wraps to 0 and only the digits are
// left.
std::string WithChosenPort(std::string_view address, std::uint16_t port) {
    // The port is what follows the last colon: a bracketed IPv6 host keeps
    // its own colons inside the brackets.
    std::string named(address.substr(0, address.rfind(':') + 1));
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
    (void)ec;
    named.append(digits, end);
    return named;
}

std::string_view ListenNetwork(bool ipv4_only) { return ipv4_only ? "tcp4" : "tcp"; }

base::Result<ListenEndpoint> ResolveListenAddress(std::string_view address_view, bool ipv4_only) {
    const std::string address(address_view);
    const std::string network(ListenNetwork(ipv4_only));
    const std::string prefix = "listen " + network + " " + address + ": ";

    std::string_view host;
    std::string_view port_text = "80";  // an empty address is the default HTTP port on all interfaces
    if (!address.empty()) {
        const base::Result<base::HostPort> split = base::SplitHostPort(address);
        if (!split.ok()) return base::Error{"listen " + network + ": " + split.error().text};
        host = split.value().host;
        port_text = split.value().port;
    }

    // Name lookups need an I/O context; start-up has none running yet.
    net::io_context lookups(1);

    // The port: a number, or a service name the system knows.
    std::uint16_t port = 0;
    const std::string bad_address = "listen " + network + ": address " + address + ": ";
    // A leading sign is sent down the numeric path so that "-1" and "+80" fail as invalid ports,
    // since from_chars takes neither sign for an unsigned value, instead of being looked up as
    // service names. An empty port skips both branches and stays 0.
    if (!port_text.empty() && (std::isdigit(static_cast<unsigned char>(port_text[0])) != 0 || port_text[0] == '-' ||
                               port_text[0] == '+')) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The end check refuses trailing characters such as "80x"; 65536 still fits in an
        // unsigned, so the range needs its own test before the narrowing cast.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return base::Error{bad_address + "invalid port"};
        }
        port = static_cast<std::uint16_t>(value);
    } else if (!port_text.empty()) {
        tcp::resolver resolver(lookups);
        error_code ec;
        const auto results = resolver.resolve(ipv4_only ? tcp::v4() : tcp::v6(), "", std::string(port_text),
                                              tcp::resolver::passive, ec);
        if (ec || results.empty()) return base::Error{bad_address + "unknown port"};
        port = results.begin()->endpoint().port();
    }

    ListenEndpoint listen;
    if (host.empty()) {
        listen.endpoint = ipv4_only ? tcp::endpoint(tcp::v4(), port) : tcp::endpoint(tcp::v6(), port);
        listen.dual_stack = !ipv4_only;
        return listen;
    }
    error_code ec;
    const net::ip::address literal = net::ip::make_address(std::string(host), ec);
    if (!ec) {
        if (ipv4_only && literal.is_v6() && !literal.to_v6().is_v4_mapped()) {
            return base::Error{prefix + "address " + std::string(host) + ": non-IPv4 address"};
        }
        if (literal.is_unspecified() && !ipv4_only) {
            // A wildcard address listens on every interface of both families.
            listen.endpoint = tcp::endpoint(tcp::v6(), port);
            listen.dual_stack = true;
        } else if (literal.is_v6() && literal.to_v6().is_v4_mapped()) {
            listen.endpoint = tcp::endpoint(net::ip::make_address_v4(net::ip::v4_mapped, literal.to_v6()), port);
        } else {
            listen.endpoint = tcp::endpoint(literal, port);
        }
        return listen;
    }
    tcp::resolver resolver(lookups);
    error_code rec;
    // Only the addresses matter here, so the service is a plain "0"; the port worked out earlier
    // is joined to the chosen address at the end.
    const auto results = ipv4_only ? resolver.resolve(tcp::v4(), std::string(host), "0", rec)
                                   : resolver.resolve(std::string(host), "0", rec);
    if (rec || results.empty()) {
        return base::Error{prefix + "lookup " + std::string(host) + ": " +
                           (rec ? rec.message() : std::string("no such host"))};
    }
    // One address of the name is listened on; IPv4 is preferred.
    std::optional<net::ip::address> chosen;
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            chosen = entry.endpoint().address();
            break;
        }
    }
    // Without any IPv4 result the resolver's first entry is taken; the list is known not to be
    // empty here.
    if (!chosen) chosen = results.begin()->endpoint().address();
    listen.endpoint = tcp::endpoint(*chosen, port);
    return listen;
}

}  // namespace web
