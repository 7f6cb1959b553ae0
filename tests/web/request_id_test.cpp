// The request id: a trusted proxy's X-Request-ID kept when well-formed,
// anything else replaced by a made one; made ids are 32 hex digits, new each
// time, also across threads.
#include "web/request_id.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kNginxId = "4bf92f3577b34da6a3ce929d0e0e4736";

// Lower-case digits only: an id with "A" to "F" in it does not pass as a made one.
bool isMadeId(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RequestId, WellFormedIsShortAndPlain) {
    struct Case {
        std::string id;
        bool well_formed;
    };
    // The longest accepted id has 128 characters, and 129 is refused. Besides letters and digits
    // the accepted cases use only dot, underscore, colon and hyphen. Spaces, control characters,
    // quotes, backslashes and bytes outside ASCII are refused.
    const Case cases[] = {
        {std::string(kNginxId), true},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
        {"A.b_c:d-9", true},
        {"x", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"two words", false},
        {"quote\"d", false},
        {"back\\slash", false},
        {"line\nfeed", false},
        {"tab\tbed", false},
        {"caf\xc3\xa9", false},
        {"semi;colon", false},
        {"slash/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(web::WellFormedRequestId(c.id), c.well_formed);
    }
}

TEST(RequestId, TakenOnlyFromATrustedPeerAndOnlyWhenWellFormed) {
    struct Case {
        const char* name;
        const char* peer;
        std::vector<std::string> ids;  // X-Request-ID headers, in order
        bool kept;                     // the first one is the request's id; else a made one
    };
    const Case cases[] = {
        {"a trusted proxy with a good id", "127.0.0.1:4000", {std::string(kNginxId)}, true},
        {"a trusted proxy over IPv6 with a UUID", "[::1]:4000", {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}, true},
        {"a trusted proxy with a malformed id", "127.0.0.1:4000", {"id with \"quotes\""}, false},
        {"a trusted proxy with an overlong id", "127.0.0.1:4000", {std::string(129, 'a')}, false},
        {"a trusted proxy with an empty id", "127.0.0.1:4000", {""}, false},
        {"a trusted proxy that sent none", "127.0.0.1:4000", {}, false},
        {"an untrusted peer with a good id", "203.0.113.9:5000", {std::string(kNginxId)}, false},
        {"a peer whose address is none", "unknown", {std::string(kNginxId)}, false},
    };
    const auto trusted = web::TrustedProxies::Parse("127.0.0.1, ::1");
    ASSERT_TRUE(trusted.ok()) << trusted.error().text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web::Request request;
        request.remote_addr = c.peer;
        request.headers.push_back({"User-Agent", "curl/8.0"});
        // Sent in lower case here and as "X-Request-ID" further down: the header is found whatever
        // its case.
        for (const std::string& id : c.ids) request.headers.push_back({"x-request-id", id});
        // header_count says how many entries of `headers` belong to the request, and push_back
        // does not update it, so it is set by hand.
        request.header_count = request.headers.size();
        web::AssignRequestId(request, &trusted.value());
        if (c.kept) {
            // front() needs at least one id, so a case with an empty list must have `kept` false.
            EXPECT_EQ(request.request_id, c.ids.front());
        } else {
            EXPECT_TRUE(isMadeId(request.request_id)) << request.request_id;
        }
    }
    // Nobody is trusted without a list.
    web::Request request;
    request.remote_addr = "127.0.0.1:4000";
    request.headers.push_back({"X-Request-ID", std::string(kNginxId)});
    request.header_count = 1;
    // A null list is allowed and means that no peer is trusted, not even loopback.
    web::AssignRequestId(request, nullptr);
    EXPECT_TRUE(isMadeId(request.request_id)) << request.request_id;
}

TEST(RequestId, MadeIdsAreHexAndDifferAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 1000;
    // Sized before any thread starts and never resized after, so each thread can append to its own
    // inner vector without a lock.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&made, t] {
            std::string id;
            for (int i = 0; i < kEach; ++i) {
                // The same string is refilled on every round, and push_back stores a copy, so the
                // saved ids do not change with it.
                web::MakeRequestId(id);
                made[static_cast<std::size_t>(t)].push_back(id);
            }
        });
    }
    // Joined before the results are read, since the threads write to `made` without any other
    // synchronization.
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& ids : made) {
        for (const std::string& id : ids) {
            EXPECT_TRUE(isMadeId(id)) << id;
            distinct.insert(id);
        }
    }
    // The set drops duplicates, so a single repeated id among the 4 * 1000 would leave 3999.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(RequestId, AResetRequestHasNoneAndKeepsItsRoom) {
    web::Request request;
    web::MakeRequestId(request.request_id);
    // Taken after an id has been written, so it includes whatever room those 32 digits needed.
    // Reset() must empty the string without giving that room up, or the next request on the same
    // object would have to allocate again.
    const std::size_t room = request.request_id.capacity();
    request.Reset();
    EXPECT_EQ(request.request_id, "");
    EXPECT_EQ(request.request_id.capacity(), room);
}

}  // namespace
