/*
 * Follows a listen address from configuration to endpoint. FormListenAddress joins host and port
 * as text, LeavesPortToSystem and WithChosenPort deal with a port the system picks, and
 * ResolveListenAddress parses the text into an endpoint or an error. The joining step does no
 * checking, so bad hosts and ports come to light in the resolving step, whose messages are
 * compared word for word.
 */
#include "web/http/listen_address.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

TEST(FormListenAddress, JoinsHostAndPortUnlessThePortIsZero) {
    struct Case {
        std::string_view host;
        std::int64_t port;
        std::string_view address;
    };
    // With port 0 the host is returned untouched, so it may already carry a port. Anything else is
    // appended as it is: -5 and 65536 pass through, and "::1" gets no brackets, giving "::1:8080",
    // which ResolveListenAddress refuses below for its colons.
    const Case cases[] = {
        {"", 8080, ":8080"},          {"127.0.0.1", 9000, "127.0.0.1:9000"}, {"127.0.0.1:9000", 0, "127.0.0.1:9000"},
        {"", 0, ""},                  {"::1", 8080, "::1:8080"},             {"[::1]", 8080, "[::1]:8080"},
        {"", -5, ":-5"},              {"localhost", 65536, "localhost:65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.port));
        EXPECT_EQ(web::FormListenAddress(c.host, c.port), c.address);
    }
}

TEST(LeavesPortToSystem, APortWrittenAsZeroOrNotAtAllIsTheSystemsChoice) {
    struct Case {
        std::string_view address;
        bool left;
        std::string_view named;  // once the system chose 41234; "" when the port is not its choice
    };
    // The port must be present as a field and be empty or all zeros, so "00" counts while "-0" and
    // "10" do not. An address without a port field is not the system's choice: "" resolves to port
    // 80 further down. The unbracketed "::1:0" is no valid host and port, so it gives false too.
    const Case cases[] = {
        {"127.0.0.1:0", true, "127.0.0.1:41234"},
        {":0", true, ":41234"},
        {"[::1]:00", true, "[::1]:41234"},
        {"localhost:0", true, "localhost:41234"},
        {"127.0.0.1:8080", false, ""},
        {"127.0.0.1:10", false, ""},
        {"127.0.0.1:http", false, ""},
        {"127.0.0.1:", true, "127.0.0.1:41234"},
        {"127.0.0.1", false, ""},
        {"", false, ""},
        {":-0", false, ""},
        {"::1:0", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(web::LeavesPortToSystem(c.address), c.left);
        // WithChosenPort is tried just for addresses that leave the port open. It replaces what
        // follows the last colon and keeps the host as written, brackets included.
        if (c.left) {
            EXPECT_EQ(web::WithChosenPort(c.address, 41234), c.named);
        }
    }
}

TEST(ResolveListenAddress, MalformedAddressesNameTheAddressAndTheReason) {
    struct Case {
        std::string_view address;
        bool ipv4_only;
        std::string_view text;
    };
    // The network name in the message follows ipv4_only: tcp4 when set, tcp otherwise. An address
    // that parses but has the wrong family is worded differently, with the full address before the
    // first colon and the bare host after it.
    const Case cases[] = {
        {"::1:8080", false, "listen tcp: address ::1:8080: too many colons in address"},
        {"127.0.0.1", false, "listen tcp: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:70000", false, "listen tcp: address 127.0.0.1:70000: invalid port"},
        {":-5", false, "listen tcp: address :-5: invalid port"},
        {":no-such-service", false, "listen tcp: address :no-such-service: unknown port"},
        {"127.0.0.1", true, "listen tcp4: address 127.0.0.1: missing port in address"},
        {"[::1]:80", true, "listen tcp4 [::1]:80: address ::1: non-IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto resolved = web::ResolveListenAddress(c.address, c.ipv4_only);
        ASSERT_FALSE(resolved.ok());
        EXPECT_EQ(resolved.error().text, c.text);
    }
}

TEST(ResolveListenAddress, WildcardsListenOnBothFamiliesUnlessIpv4Only) {
    struct Case {
        std::string_view address;
        bool ipv4_only;
        std::string_view endpoint;  // address and port as Asio prints them
        bool dual_stack;
    };
    const Case cases[] = {
        {":8080", false, "[::]:8080", true},
        {":8080", true, "0.0.0.0:8080", false},
        {"", false, "[::]:80", true},
        {"0.0.0.0:81", false, "[::]:81", true},
        {"0.0.0.0:81", true, "0.0.0.0:81", false},
        {"127.0.0.1:9000", false, "127.0.0.1:9000", false},
        {"[::ffff:127.0.0.1]:9000", true, "127.0.0.1:9000", false},
        {"[::1]:9000", false, "[::1]:9000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.ipv4_only ? " tcp4" : " tcp"));
        const auto resolved = web::ResolveListenAddress(c.address, c.ipv4_only);
        ASSERT_TRUE(resolved.ok()) << resolved.error().text;
        const auto& endpoint = resolved.value().endpoint;
        const std::string host = endpoint.address().to_string();
        // Asio prints an IPv6 address without brackets, so they are added here to keep the port
        // apart from the address.
        const std::string shown =
            (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
        EXPECT_EQ(shown, c.endpoint);
        EXPECT_EQ(resolved.value().dual_stack, c.dual_stack);
    }
}

}  // namespace
