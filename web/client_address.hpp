// Who a request comes from, in one function with two readings. The access
// record's takes the first X-Forwarded-For entry from any peer, as written:
// it records what the request said. The trusted reading is for anything that
// must not be fooled by what the client says about itself (rate limits):
// only a peer listed in trustedProxies is believed about X-Forwarded-For; any
// other peer is its own socket address whatever headers it sent. Pure
// functions of the request; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "web/context.hpp"

namespace web {

// An IP address as 16 bytes: IPv4 as IPv4-mapped IPv6, so that one range
// table serves both and a v4 client reached over a dual-stack socket is the
// same client as over IPv4.
using IpBytes = std::array<std::uint8_t, 16>;

// "1.2.3.4", "::1", "[::1]", "1.2.3.4:80", "[::1]:80"; nullopt for anything else.
std::optional<IpBytes> ParseIp(std::string_view text);

class TrustedProxies {
public:
    // Comma-separated addresses and CIDR ranges ("10.0.0.0/8", "fd00::/8"),
    // white space around entries ignored; an empty text trusts nobody.
    // Errors name the entry: `trustedProxies: "10.0.0.0/33" is not an address or CIDR range`.
    static base::Result<TrustedProxies> Parse(std::string_view list);

    bool Contains(const IpBytes& address) const;
    bool empty() const { return ranges_.empty(); }

private:
    struct Range {
        IpBytes prefix;
        int bits;  // of the 128
    };
    std::vector<Range> ranges_;
};

enum class ClientReading {
    // The access record's: the first X-Forwarded-For entry (not trimmed; its
    // host when it is a host and port), else the host of the peer's address,
    // else the whole peer address. Believes any peer; a view into the request.
    kFirstForwarded,
    // The limits': the peer's address, unless the peer is trusted, then the
    // rightmost X-Forwarded-For entry (over every such header, in order) that
    // is not itself trusted; when every entry is trusted, the leftmost. An
    // entry that is not an address is never taken as written (it is
    // client-chosen text of any length): the trusted hop that passed it on
    // stands for it, the entry to its right or else the peer.
    kTrusted,
};

// Who the client is, as `reading` has it: a view into the request, or an
// address text held in the value itself (at most kMaxText bytes). Cheap to
// copy; allocates nothing for kFirstForwarded.
class ClientName {
public:
    static constexpr std::size_t kMaxText = 48;  // an IPv6 address with an IPv4 tail is 45

    std::string_view text() const { return own_ ? std::string_view(bytes_.data(), size_) : view_; }

private:
    friend ClientName ClientAddress(const Request& request, ClientReading reading, const TrustedProxies* trusted);
    void hold(std::string_view text);

    std::string_view view_;
    std::array<char, kMaxText> bytes_{};
    std::size_t size_ = 0;
    bool own_ = false;
};

// `trusted` is read by kTrusted only; nullptr trusts nobody.
ClientName ClientAddress(const Request& request, ClientReading reading, const TrustedProxies* trusted = nullptr);

// Whether the request's peer (its socket address) is in `trusted`; nullptr
// or an empty list trusts nobody. The one test of whom to believe about what
// a request says: the trusted reading above and the request id rest on it.
bool PeerIsTrusted(const Request& request, const TrustedProxies* trusted);

// The key a per-client limit counts under: an IPv4 address as it stands, an
// IPv6 address by its /64 (one host holds a whole /64 and could rotate
// through it), anything else as it stands (only a peer address that is none).
std::string ClientLimitKey(std::string_view client);

}  // namespace web
