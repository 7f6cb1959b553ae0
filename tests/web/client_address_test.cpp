// Who the client is, in both readings: the access record's first
// X-Forwarded-For entry from any peer; the limits', where only a trusted peer
// is believed about X-Forwarded-For, and then only as far as the first
// address it did not add itself; the key a limit counts under.
#include "web/client_address.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builds a request with one header field per string, in the given order. header_count has to
// follow the vector's size, because header lookup regards only that many slots as live.
web::Request requestFrom(std::string peer, const std::vector<std::string>& forwarded) {
    web::Request request;
    request.remote_addr = std::move(peer);
    for (const std::string& value : forwarded) request.headers.push_back({"x-forwarded-for", value});
    request.header_count = request.headers.size();
    return request;
}

TEST(ClientAddress, OnlyATrustedPeerIsBelievedAboutForwardedFor) {
    struct Case {
        const char* name;
        // A comma-separated list of addresses and CIDR ranges; empty trusts nobody.
        const char* trusted;
        const char* peer;
        // Each string is a header field of its own and may itself hold several comma-separated
        // entries; an empty vector sends no header.
        std::vector<std::string> forwarded;
        const char* client;
    };
    const Case cases[] = {
        {"nobody trusted: the peer, whatever it says", "", "203.0.113.9:5000", {"198.51.100.1"}, "203.0.113.9"},
        {"an untrusted peer spoofing the header", "10.0.0.0/8", "203.0.113.9:5000", {"198.51.100.1"}, "203.0.113.9"},
        {"a trusted proxy: the address it saw", "127.0.0.1", "127.0.0.1:4000", {"198.51.100.1"}, "198.51.100.1"},
        {"the rightmost untrusted entry, not what the client prepended", "127.0.0.1, 10.0.0.0/8", "127.0.0.1:4000",
         {"1.1.1.1, 198.51.100.1, 10.1.2.3"}, "198.51.100.1"},
        {"entries over several headers, in order", "127.0.0.1, 10.0.0.0/8", "127.0.0.1:4000",
         {"1.1.1.1", "198.51.100.7, 10.9.9.9"}, "198.51.100.7"},
        {"every entry trusted: the leftmost", "127.0.0.1, 10.0.0.0/8", "127.0.0.1:4000", {"10.0.0.1, 10.0.0.2"},
         "10.0.0.1"},
        {"a trusted proxy that sent no header: itself", "127.0.0.1", "127.0.0.1:4000", {}, "127.0.0.1"},
        {"an entry that is no address: the trusted peer that passed it on", "127.0.0.1", "127.0.0.1:4000",
         {"unknown"}, "127.0.0.1"},
        {"an entry that is no address: the trusted hop to its right", "127.0.0.1, 10.0.0.0/8", "127.0.0.1:4000",
         {"198.51.100.1, " + std::string(1000, 'x') + ", 10.0.0.7"}, "10.0.0.7"},
        {"IPv6 ranges", "::1, fd00::/8", "[::1]:4000", {"2001:db8::5, fd12::1"}, "2001:db8::5"},
        {"an IPv4 peer on a dual-stack socket is an IPv4 address", "127.0.0.1", "[::ffff:127.0.0.1]:4000",
         {"198.51.100.2"}, "198.51.100.2"},
        {"an entry with a port", "127.0.0.1", "127.0.0.1:4000", {"198.51.100.3:1234"}, "198.51.100.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing must accept the empty list too, since the first row depends on it.
        const auto trusted = web::TrustedProxies::Parse(c.trusted);
        ASSERT_TRUE(trusted.ok()) << trusted.error().text;
        const web::Request request = requestFrom(c.peer, c.forwarded);
        EXPECT_EQ(web::ClientAddress(request, web::ClientReading::kTrusted, &trusted.value()).text(), c.client);
    }
}

TEST(ClientAddress, ARangeThatCannotBeReadIsNamed) {
    // The prefix lengths are one past the limits of 32 and 128 bits; the others are a slash
    // without a number, a host name and a number with a letter behind it. Each follows a valid
    // entry, so the message has to quote the bad entry and not the whole list.
    for (const char* entry : {"10.0.0.0/33", "::/129", "10.0.0.0/", "example.org", "10.0.0.0/8x"}) {
        const auto parsed = web::TrustedProxies::Parse(std::string("127.0.0.1, ") + entry);
        ASSERT_FALSE(parsed.ok()) << entry;
        EXPECT_EQ(parsed.error().text, "trustedProxies: \"" + std::string(entry) + "\" is not an address or CIDR range");
    }
}

TEST(ClientAddress, AnIpv6ClientIsLimitedByItsSlash64) {
    // An IPv4 address is its own key. The two IPv6 addresses differ only after the fourth group,
    // and four groups of 16 bits make 64, so they share one key and one limit. Text that is no
    // address passes through unchanged.
    EXPECT_EQ(web::ClientLimitKey("198.51.100.1"), "198.51.100.1");
    EXPECT_EQ(web::ClientLimitKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(web::ClientLimitKey("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
    EXPECT_EQ(web::ClientLimitKey("unknown"), "unknown");
}

// The access record's reading believes any peer and keeps the entry as written.
TEST(ClientAddress, ForwardedForFirstThenRemoteHost) {
    struct Case {
        std::string_view forwarded;  // "" : no header
        std::string_view remote;
        std::string_view client;
    };
    // The first entry loses its port and brackets but keeps a leading space, and a bare IPv6
    // address is not cut at its last colon. An empty first entry, as in the row that starts with a
    // comma, falls back to the peer without its port; a peer text with no port is used whole.
    const Case cases[] = {
        {"203.0.113.9", "192.0.2.1:5000", "203.0.113.9"},
        {"203.0.113.9:8080, 10.0.0.1", "192.0.2.1:5000", "203.0.113.9"},
        {" 203.0.113.9, 10.0.0.1", "192.0.2.1:5000", " 203.0.113.9"},
        {"[2001:db8::1]:443", "192.0.2.1:5000", "2001:db8::1"},
        {"2001:db8::1", "192.0.2.1:5000", "2001:db8::1"},
        {", 10.0.0.1", "192.0.2.1:5000", "192.0.2.1"},
        {"", "[2001:db8::2]:5000", "2001:db8::2"},
        {"", "not-an-address", "not-an-address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.forwarded) + " | " + std::string(c.remote));
        web::Request request;
        // Rows with an empty text get no header field at all, rather than one with an empty value.
        if (!c.forwarded.empty()) {
            request.headers = {{"X-Forwarded-For", std::string(c.forwarded)}};
            request.header_count = 1;
        }
        request.remote_addr = c.remote;
        // No list of trusted proxies is passed, as this reading believes any peer.
        EXPECT_EQ(web::ClientAddress(request, web::ClientReading::kFirstForwarded).text(), c.client);
    }
}

}  // namespace
