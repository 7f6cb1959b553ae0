// An ACL user for the service (redisUsername), on a real redis-server: with
// only the commands the service sends, on only its keys, contributions and
// reads count; a permission taken away, or a wrong password, reaches the
// client as Redis's own text, as every server error does.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using testsupport::RedisServer;
using testsupport::Service;

// The least the service needs: its commands (readiness PINGs, the scripts of
// Idempotency-Key and the shared limit, and what those run), its keys.
const std::vector<std::string> kServiceUser = {
    "ACL", "SETUSER", "counter", "on", ">s3cret", "resetkeys", "~hi:mirevol", "~{hi:mirevol}:*", "resetchannels",
    "-@all", "+select", "+get", "+incr", "+ping", "+evalsha", "+eval", "+set", "+time"};

TEST(RedisAcl, AUserWithOnlyTheServicesCommandsCounts) {
    RedisServer redis;
    ASSERT_EQ(redis.Command(kServiceUser), "+OK\r\n");
    Service service(testsupport::CounterConf(
        redis.address(), "prod", "0",
        "redisUsername = counter\nredisPassword = s3cret\nidempotencyRetention = 60\nrateLimit = 600\nrateLimitBurst = 10\n"
        "rateLimitScope = shared\n"));
    const auto plain = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, testsupport::SuccessBody(1));
    const auto keyed = testsupport::HttpExchange(
        service.port(),
        "POST /v1/contribution HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nIdempotency-Key: k1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->body, testsupport::SuccessBody(2));
    const auto read = testsupport::HttpGet(service.port(), "/v1/second");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, testsupport::SuccessBody(2));

    // Without INCR the same user's plain contributions fail with Redis's text.
    ASSERT_EQ(redis.Command({"ACL", "SETUSER", "counter", "-incr"}), "+OK\r\n");
    Service plain_only(testsupport::CounterConf(redis.address(), "prod", "0",
                                                "redisUsername = counter\nredisPassword = s3cret\n"));
    const auto refused = testsupport::HttpPost(plain_only.port(), "/v1/contribution");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    const std::string text = testsupport::ErrorText(refused->body);
    EXPECT_TRUE(text.starts_with("NOPERM ")) << text;
    EXPECT_NE(text.find("'incr'"), std::string::npos) << text;
}

TEST(RedisAcl, AWrongPasswordReachesTheClient) {
    RedisServer redis;
    ASSERT_EQ(redis.Command(kServiceUser), "+OK\r\n");
    Service service(testsupport::CounterConf(redis.address(), "prod", "0",
                                             "redisUsername = counter\nredisPassword = wrong\n"));
    const auto refused = testsupport::HttpPost(service.port(), "/v1/contribution");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(testsupport::ErrorText(refused->body), "WRONGPASS invalid username-password pair or user is disabled.");
}

}  // namespace
