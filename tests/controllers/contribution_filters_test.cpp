// The contribution's two request filters on contexts filled directly, over a
// policy with a fake store and clock: which routed requests they concern, the
// 400 for a key that is no key, and this instance's limit, which answers 429
// unless a refused request's key has a record, which it gets instead.
#include "controllers/idempotency_filter.hpp"
#include "controllers/rate_limit_filter.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controllers/event.hpp"
#include "tests/controllers/fake_contribution_store.hpp"
#include "web/router.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = web::LocalRateLimiter::Clock;
using testcontrollers::FakeContributionStore;

// Nothing in this file moves the clock, so all requests of a test fall on one instant and a spent
// allowance stays spent until the test ends. It lives at namespace scope because the limiter is
// handed the plain function fakeNow.
Clock::time_point g_now = Clock::time_point{} + 1h;
Clock::time_point fakeNow() { return g_now; }

// The pattern is the same for every entry, so only the controller's type name and the action can
// change what Concerns answers.
web::RouteEntry routeOf(std::string_view type_name) {
    web::RouteEntry entry;
    entry.pattern = "/v1/contribution";
    entry.controller.type_name = type_name;
    return entry;
}

// The Reset lets one context serve several requests in a row without the previous answer showing
// through. The remote address is fixed, so the limit sees the same client each time.
void prepare(web::Context& ctx, std::vector<web::Field> headers) {
    ctx.Reset();
    ctx.request.method = "POST";
    ctx.request.remote_addr = "203.0.113.9:5000";
    ctx.request.headers = std::move(headers);
    // The count is kept apart from the vector and has to be set with it. It is read from the
    // request because `headers` has been moved from by now.
    ctx.request.header_count = ctx.request.headers.size();
    ctx.output.compact_json = true;
}

// Keeps the order in which the headers were written, so comparing the result checks order as well
// as content. The loop is bounded by header_count().
std::vector<std::string> headerLines(const web::ResponseWriter& response) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < response.header_count(); ++i) {
        lines.push_back(response.headers()[i].name + ": " + response.headers()[i].value);
    }
    return lines;
}

// Retention above zero switches the keys on. The policy and the limiter are each built from a call
// of this, which keeps their limits equal.
controllers::ContributionRules rules() {
    controllers::ContributionRules made;
    made.retention_seconds = 60;
    made.limit = web::RateLimit{60, 1};  // one a second
    return made;
}

TEST(ContributionFilters, ConcernTheContributionAlone) {
    FakeContributionStore store;
    web::LocalRateLimiter limiter(*rules().limit, 100, &fakeNow);
    controllers::ContributionPolicy policy(rules(), store, &limiter);
    const controllers::IdempotencyKeyFilter keys(policy);
    const controllers::RateLimitFilter limit(policy);
    struct Case {
        std::string_view type_name;
        std::string_view action;
        bool concerned;
    };
    const Case cases[] = {
        {controllers::EventController::kTypeName, "Contribution", true},
        {controllers::EventController::kTypeName, "Second", false},
        {controllers::EventController::kTypeName, "PUT", false},  // a _method override
        {"OtherController", "Contribution", false},
    };
    // Both filters have to agree on every case: the right controller with another action is left
    // alone, and so is the right action on another controller.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type_name) + "." + std::string(c.action));
        EXPECT_EQ(keys.Concerns(routeOf(c.type_name), c.action), c.concerned);
        EXPECT_EQ(limit.Concerns(routeOf(c.type_name), c.action), c.concerned);
    }
}

TEST(ContributionFilters, AKeyThatIsNoKeyIsAnswered400) {
    FakeContributionStore store;
    controllers::ContributionPolicy policy(rules(), store, nullptr);
    const controllers::IdempotencyKeyFilter keys(policy);
    struct Case {
        std::string_view name;
        std::vector<web::Field> headers;
        bool refused;
    };
    // An absent header passes while an empty one is refused, so the filter must tell the two
    // apart. The lower-case name is refused for its value, which requires the header to be found
    // whatever its case. 256 characters is one past the longest key.
    const Case cases[] = {
        {"no key", {}, false},
        {"a key", {{"Idempotency-Key", "order-17"}}, false},
        {"an empty key", {{"Idempotency-Key", ""}}, true},
        {"a key with a space", {{"idempotency-key", "order 17"}}, true},
        {"a key too long", {{"Idempotency-Key", std::string(256, 'k')}}, true},
    };
    web::Context ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(ctx, c.headers);
        // The figures are running totals that outlive a case, so each case compares the difference
        // and not the total.
        const auto before = models::ContributionEventCounts()[static_cast<std::size_t>(
            models::ContributionEvent::kRefusedInvalidKey)];
        const web::FilterOutcome outcome = keys.OnRoute(ctx);
        EXPECT_EQ(outcome.answered, c.refused);
        // A bad key is answered on the spot: there is no coroutine left to run, and the response
        // can be checked at once.
        EXPECT_FALSE(outcome.answering.has_value());
        const auto after = models::ContributionEventCounts()[static_cast<std::size_t>(
            models::ContributionEvent::kRefusedInvalidKey)];
        EXPECT_EQ(after, before + (c.refused ? 1 : 0));
        // A request let through must leave the response unstarted, since the action has yet to
        // write it.
        if (!c.refused) {
            EXPECT_FALSE(ctx.response.started());
            continue;
        }
        EXPECT_EQ(ctx.response.status(), 400);
        EXPECT_EQ(ctx.response.body(),
                  R"({"s":4,"m":"invalid Idempotency-Key: it must be 1 to 255 visible ASCII characters","d":[]})");
    }
}

TEST(ContributionFilters, TheLimitRefusesButARetryGetsItsRecord) {
    FakeContributionStore store;
    // Seeds the record directly, so that no contribution has to be spent on creating it.
    store.remembered.emplace("order-17", 41);
    web::LocalRateLimiter limiter(*rules().limit, 100, &fakeNow);
    controllers::ContributionPolicy policy(rules(), store, &limiter);
    const controllers::RateLimitFilter limit(policy);
    web::Context ctx;

    prepare(ctx, {});
    EXPECT_FALSE(limit.OnRoute(ctx).answered);  // the second's one contribution
    EXPECT_FALSE(ctx.response.started());

    prepare(ctx, {});
    web::FilterOutcome refused = limit.OnRoute(ctx);
    EXPECT_TRUE(refused.answered);
    // Without a key there is nothing to look up, so the 429 is written at once and no coroutine is
    // handed back.
    EXPECT_FALSE(refused.answering.has_value());
    EXPECT_EQ(ctx.response.status(), 429);
    EXPECT_EQ(headerLines(ctx.response),
              (std::vector<std::string>{"Retry-After: 1", "Content-Type: application/json; charset=utf-8",
                                        "Content-Length: 43"}));
    EXPECT_EQ(ctx.response.body(), R"({"s":4,"m":"too many contributions","d":[]})");

    prepare(ctx, {{"Idempotency-Key", "order-17"}});
    web::FilterOutcome retry = limit.OnRoute(ctx);
    // ASSERT and not EXPECT, because the optional is dereferenced below.
    ASSERT_TRUE(retry.answered);
    ASSERT_TRUE(retry.answering.has_value());
    testcontrollers::RunToEnd(std::move(*retry.answering));
    EXPECT_EQ(ctx.response.status(), 200);
    EXPECT_EQ(headerLines(ctx.response),
              (std::vector<std::string>{"Idempotent-Replayed: true", "Content-Type: application/json; charset=utf-8",
                                        "Content-Length: 28"}));
    EXPECT_EQ(ctx.response.body(), R"({"s":1,"m":"success","d":41})");

    prepare(ctx, {{"Idempotency-Key", "order-18"}});
    web::FilterOutcome unknown = limit.OnRoute(ctx);
    // Whether order-18 has a record is known only after asking the store, so even this refusal
    // arrives through the coroutine.
    ASSERT_TRUE(unknown.answering.has_value());
    testcontrollers::RunToEnd(std::move(*unknown.answering));
    EXPECT_EQ(ctx.response.status(), 429);
    EXPECT_EQ(ctx.response.body(), R"({"s":4,"m":"too many contributions","d":[]})");
    // The admitted request and the keyless refusal left no trace here, and no "incr" or "script"
    // appears: the filter looks keys up but counts nothing.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"get order-17", "get order-18"}));
}

}  // namespace
