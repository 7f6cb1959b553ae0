// Who a request comes from, for anything that must not be fooled by what the
// client says about itself (rate limits). Only a peer listed in
// trustedProxies is believed about X-Forwarded-For; any other peer is its
// own socket address whatever headers it sent. The access record and the
// input accessors keep their own reading of the header (web/dispatch.hpp).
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

// The address the request is attributed to: the peer's, unless the peer is
// trusted, then the rightmost X-Forwarded-For entry (over every such header,
// in order) that is not itself trusted; when every entry is trusted, the
// leftmost. An entry that is not an address is taken as it stands.
std::string AttributedClient(const Request& request, const TrustedProxies& trusted);

// The key a per-client limit counts under: an IPv4 address as it stands, an
// IPv6 address by its /64 (one host holds a whole /64 and could rotate
// through it), anything else as it stands.
std::string ClientLimitKey(std::string_view client);

}  // namespace web
