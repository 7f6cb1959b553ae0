/*
 * Works out which address a request is attributed to. Address text is parsed into 16 bytes, so
 * IPv4 and IPv6 go through one prefix comparison. The proxy list is parsed into ranges beforehand;
 * for each request the trusted reading checks the peer against them and, only if it matches, walks
 * the forwarded entries from right to left. The first-forwarded reading skips parsing and returns
 * views into the request, which must outlive them. Nothing here keeps state between calls.
 */
#include "web/client_address.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "base/text.hpp"

namespace web {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> makeAddress(std::string_view text) {
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// A bare address ("1.2.3.4", "::1"), one in brackets ("[::1]"), or either
// with a port ("1.2.3.4:80", "[::1]:80").
std::optional<ip::address> parseAddress(std::string_view text) {
    text = base::TrimSpace(text);
    // The bare form goes first because "::1" is full of colons, which the port split further down
    // is not meant to sort out.
    if (auto address = makeAddress(text)) return address;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') return makeAddress(text.substr(1, text.size() - 2));
    const base::Result<base::HostPort> split = base::SplitHostPort(text);
    if (!split.ok()) return std::nullopt;
    return makeAddress(split.value().host);
}

IpBytes toBytes(const ip::address& address) {
    if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

bool samePrefix(const IpBytes& a, const IpBytes& b, int bits) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
        if ((a[static_cast<std::size_t>(i)] & mask) != (b[static_cast<std::size_t>(i)] & mask)) return false;
    }
    return true;
}

// Every X-Forwarded-For entry, over every such header, in arrival order.
std::vector<std::string_view> forwardedEntries(const Request& request) {
    std::vector<std::string_view> entries;
    // Stops at header_count: slots past it are left over from earlier requests of the pooled
    // context.
    for (std::size_t i = 0; i < request.header_count; ++i) {
        if (!base::EqualsIgnoreCase(request.headers[i].name, "X-Forwarded-For")) continue;
        std::string_view value = request.headers[i].value;
        for (;;) {
            const auto comma = value.find(',');
            const std::string_view entry = base::TrimSpace(value.substr(0, comma));
            if (!entry.empty()) entries.push_back(entry);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return entries;
}

bool trustedPeer(const ip::address& peer, const TrustedProxies* trusted) {
    return trusted != nullptr && !trusted->empty() && trusted->Contains(toBytes(peer));
}

// Writes an IPv4-mapped address in dotted form, so a client on a dual-stack socket gets the same
// text as over IPv4. ClientLimitKey relies on this: the /64 of any mapped address is "::/64", one
// key for all of them.
std::string addressText(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

}  // namespace

std::optional<IpBytes> ParseIp(std::string_view text) {
    const auto address = parseAddress(text);
    if (!address) return std::nullopt;
    return toBytes(*address);
}

// Empty entries are skipped, but one bad entry fails the whole list, so a partly read list is
// never returned.
base::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
    TrustedProxies trusted;
    for (;;) {
        const auto comma = list.find(',');
        const std::string_view entry = base::TrimSpace(list.substr(0, comma));
        if (!entry.empty()) {
            const auto slash = entry.find('/');
            const auto address = parseAddress(entry.substr(0, slash));
            int bits = -1;
            if (address) {
                const int full = address->is_v4() ? 32 : 128;
                bits = full;
                if (slash != std::string_view::npos) {
                    const std::string_view digits = entry.substr(slash + 1);
                    // At most three digits reach stoi, so it cannot overflow; -1 marks a bad
                    // length until the check below.
                    bits = !digits.empty() && digits.size() <= 3 && base::AllDigits(digits) ? std::stoi(std::string(digits)) : -1;
                    if (bits > full) bits = -1;
                }
                // The IPv4 part sits in the last 32 of the 128 bits, so "/8" becomes 104 and a
                // single address 128.
                if (bits >= 0 && address->is_v4()) bits += 96;
            }
            if (bits < 0) {
                return base::Error{"trustedProxies: " + base::Quoted(entry) + " is not an address or CIDR range"};
            }
            trusted.ranges_.push_back({toBytes(*address), bits});
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return trusted;
}

bool TrustedProxies::Contains(const IpBytes& address) const {
    for (const Range& range : ranges_) {
        if (samePrefix(range.prefix, address, range.bits)) return true;
    }
    return false;
}

// Copies the text because callers pass temporary strings. text() builds its view from bytes_ at
// each call, so a copied ClientName points at its own bytes.
void ClientName::hold(std::string_view text) {
    // Address texts always fit; anything longer is cut rather than trusted.
    size_ = std::min(text.size(), bytes_.size());
    std::copy_n(text.data(), size_, bytes_.data());
    own_ = true;
}

ClientName ClientAddress(const Request& request, ClientReading reading, const TrustedProxies* trusted) {
    ClientName name;
    if (reading == ClientReading::kFirstForwarded) {
        const std::string_view forwarded = request.Header("X-Forwarded-For");
        const std::string_view first = forwarded.substr(0, forwarded.find(','));
        // An absent header and one that starts with a comma both give an empty first entry and
        // fall through to the peer.
        if (!first.empty()) {
            const base::Result<base::HostPort> split = base::SplitHostPort(first);
            name.view_ = split.ok() ? split.value().host : first;
            return name;
        }
        const base::Result<base::HostPort> split = base::SplitHostPort(request.remote_addr);
        name.view_ = split.ok() ? split.value().host : std::string_view(request.remote_addr);
        return name;
    }
    const auto peer = parseAddress(request.remote_addr);
    if (!peer) {
        // The socket's own address text; never what the client wrote.
        name.view_ = request.remote_addr;
        return name;
    }
    // This check must come before any header is read, and it also guarantees that `trusted` is not
    // null in the loop below.
    if (!trustedPeer(*peer, trusted)) {
        name.hold(addressText(*peer));
        return name;
    }
    const std::vector<std::string_view> entries = forwardedEntries(request);
    ip::address nearest = *peer;  // the last trusted hop met, walking from the right
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto address = parseAddress(*it);
        // The hop that vouched for a non-address answers for it.
        if (!address) break;
        if (!trusted->Contains(toBytes(*address))) {
            name.hold(addressText(*address));
            return name;
        }
        nearest = *address;
    }
    // Reached when there are no entries (the peer itself), when all are trusted (the leftmost), or
    // after a non-address.
    name.hold(addressText(nearest));
    return name;
}

bool PeerIsTrusted(const Request& request, const TrustedProxies* trusted) {
    if (trusted == nullptr || trusted->empty()) return false;
    const auto peer = parseAddress(request.remote_addr);
    return peer && trustedPeer(*peer, trusted);
}

// Expects text without brackets or port, as the trusted reading gives for a parsed address.
// Clearing the last 8 bytes turns "2001:db8:1:2:3:4:5:6" into "2001:db8:1:2::/64".
std::string ClientLimitKey(std::string_view client) {
    const auto address = makeAddress(client);
    if (!address || address->is_v4()) return std::string(client);
    IpBytes bytes = address->to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return ip::make_address_v6(bytes).to_string() + "/64";
}

}  // namespace web
