// The contribution's rules without HTTP, on a fake store and a clock the test
// moves: a retry carrying a remembered key gets its record however the limit
// stands; a keyless contribution costs one increment; the store's verdicts
// become outcomes and figures; the settings are read as start-up reads them.
#include "controllers/contribution_policy.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/store.hpp"
#include "tests/controllers/fake_contribution_store.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = web::LocalRateLimiter::Clock;
using Kind = controllers::ContributionOutcome::Kind;
using testcontrollers::FakeContributionStore;
using testcontrollers::RunToEnd;

// Shared by the tests of this file, one of which moves it forward for good. Each test that uses it
// builds its own limiter, so none depends on the time at which it starts.
Clock::time_point g_now = Clock::time_point{} + 1h;
Clock::time_point fakeNow() { return g_now; }

// A running total over all policies, so a test reads it before and after a step and compares the
// difference.
std::uint64_t figure(models::ContributionEvent event) {
    return models::ContributionEventCounts()[static_cast<std::size_t>(event)];
}

// A retention of 0 switches the keys off. Tests that need a shared limit or a dry run set that on
// the copy they get.
controllers::ContributionRules instanceRules(std::int64_t retention) {
    controllers::ContributionRules rules;
    rules.retention_seconds = retention;
    rules.limit = web::RateLimit{60, 1};  // one a second, no burst
    return rules;
}

// One contribution as the filters and the action take it in scope instance:
// the limiter first, then the store.
controllers::ContributionOutcome contribute(controllers::ContributionPolicy& policy, std::string_view key) {
    // The address is fixed, so all calls count as one client. Count gets an empty client because
    // the limit has already been applied here, by Admit.
    const auto admission = policy.Admit("198.51.100.1");
    if (admission.refused) return RunToEnd(policy.AfterRefusal(key, admission.retry_after));
    return RunToEnd(policy.Count(key, ""));
}

// Goes through one instant of the clock with four requests, of which only the first is admitted,
// and then a second later with a fifth. The fake store's journal shows which of them reached the
// store and how.
TEST(ContributionPolicy, ARetryWithARememberedKeyGetsItsRecordPastTheLimit) {
    FakeContributionStore store;
    web::LocalRateLimiter limiter(*instanceRules(60).limit, 100, &fakeNow);
    controllers::ContributionPolicy policy(instanceRules(60), store, &limiter);

    const auto first = contribute(policy, "k1");
    ASSERT_TRUE(first.value.ok());
    EXPECT_EQ(first.kind, Kind::kCounted);
    EXPECT_EQ(first.value.value(), 1);

    // Read after the first contribution, so that the differences below belong to the refused
    // requests alone.
    const std::uint64_t replayed = figure(models::ContributionEvent::kReplayed);
    const std::uint64_t refused = figure(models::ContributionEvent::kRefusedRateLimit);
    // Within the second: the limit refuses, the key's record answers.
    const auto retry = contribute(policy, "k1");
    EXPECT_EQ(retry.kind, Kind::kReplayed);
    ASSERT_TRUE(retry.value.ok());
    EXPECT_EQ(retry.value.value(), 1);
    // A new key within the second is refused, and so is a keyless request
    // (which costs the store nothing).
    const auto fresh = contribute(policy, "k2");
    // The look-up of k2 finds nothing, so the refusal stands. The limit admits one a second and
    // the clock has not moved since k1, hence a wait of the full second.
    EXPECT_EQ(fresh.kind, Kind::kRefused);
    EXPECT_EQ(fresh.retry_after, 1s);
    const auto keyless = contribute(policy, "");
    EXPECT_EQ(keyless.kind, Kind::kRefused);
    // Three calls for four requests: k1 counted, then k1 and k2 looked up. The keyless refusal
    // adds none.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"script k1", "get k1", "get k2"}));
    EXPECT_EQ(store.counter, 1);
    EXPECT_EQ(figure(models::ContributionEvent::kReplayed), replayed + 1);
    // Two and not three: k2 and the keyless request. The retry of k1 was past the limit as well,
    // but is booked as a replay only.
    EXPECT_EQ(figure(models::ContributionEvent::kRefusedRateLimit), refused + 2);

    // The refusals cost nothing: a second on, the next contribution counts.
    g_now += 1s;
    // Three requests were turned away since k1. Had any of them used up allowance, one second
    // would not be enough for this one to be admitted.
    const auto later = contribute(policy, "");
    EXPECT_EQ(later.kind, Kind::kCounted);
    ASSERT_TRUE(later.value.ok());
    EXPECT_EQ(later.value.value(), 2);
}

TEST(ContributionPolicy, ALookUpThatFailsLeavesTheRefusalStanding) {
    FakeContributionStore store;
    web::LocalRateLimiter limiter(*instanceRules(60).limit, 100, &fakeNow);
    controllers::ContributionPolicy policy(instanceRules(60), store, &limiter);
    ASSERT_EQ(contribute(policy, "k1").kind, Kind::kCounted);
    // Set only after k1 was counted, so the record does exist and it is the look-up itself that
    // fails. The outcome is then the limiter's refusal and not the store's error.
    store.failure = base::Error{"dial tcp 127.0.0.1:1: connect: connection refused"};
    const auto retry = contribute(policy, "k1");
    EXPECT_EQ(retry.kind, Kind::kRefused);
    // The fake journals a call before it fails, so the failed look-up is listed too.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"script k1", "get k1"}));
}

TEST(ContributionPolicy, AKeylessContributionIsOneIncrementAndAKeyedOneScript) {
    struct Case {
        std::string_view name;
        std::int64_t retention;
        bool shared;
        std::string_view key;
        std::vector<std::string> calls;
    };
    // The script is needed when there is a key to remember or a shared limit to apply; otherwise a
    // plain increment does. "script " with nothing after it is a script run with an empty key.
    const Case cases[] = {
        {"instance limit, no key", 60, false, "", {"incr"}},
        {"instance limit, a key", 60, false, "k", {"script k"}},
        {"retention off: a key is no key", 0, false, "", {"incr"}},
        {"shared limit, no key: the script applies the limit", 0, true, "", {"script "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContributionStore store;
        controllers::ContributionRules rules = instanceRules(c.retention);
        rules.shared = c.shared;
        // No limiter is needed, as Count is called directly and Admit is not.
        controllers::ContributionPolicy policy(rules, store, nullptr);
        const auto outcome = RunToEnd(policy.Count(c.key, "198.51.100.1"));
        EXPECT_EQ(outcome.kind, Kind::kCounted);
        EXPECT_EQ(store.calls, c.calls);
        if (c.shared) {
            EXPECT_EQ(store.last_script.client, "198.51.100.1");
            // The limit {60, 1} allows one a second, which is 1000000 microseconds between
            // contributions. A burst of 1 leaves no room for coming early, so the tolerance is 0.
            EXPECT_EQ(store.last_script.interval_us, 1000000);
            EXPECT_EQ(store.last_script.tolerance_us, 0);
        }
    }
}

TEST(ContributionPolicy, TheScriptsVerdictsBecomeOutcomesAndFigures) {
    struct Case {
        std::string_view name;
        models::ContributionResult::Kind verdict;
        Kind kind;
        models::ContributionEvent figure;
    };
    const Case cases[] = {
        {"refused by the shared limit", models::ContributionResult::Kind::kRefused, Kind::kRefused,
         models::ContributionEvent::kRefusedRateLimit},
        {"counted past the limit in a dry run", models::ContributionResult::Kind::kCountedPastLimit,
         Kind::kCountedPastLimit, models::ContributionEvent::kPastLimitDryRun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContributionStore store;
        models::ContributionResult verdict;
        verdict.kind = c.verdict;
        // Set for both verdicts, though only the refusal is checked for it: 1500000 microseconds
        // become 1500 ms.
        verdict.retry_after_us = 1500000;
        // The fake uses the verdict up on its next script run. A refusal returns before the fake
        // counts, whereas the other verdict goes on to count, which gives the value 1 checked
        // below.
        store.scripted = verdict;
        controllers::ContributionRules rules = instanceRules(0);
        rules.shared = true;
        controllers::ContributionPolicy policy(rules, store, nullptr);
        const std::uint64_t before = figure(c.figure);
        const auto outcome = RunToEnd(policy.Count("", "198.51.100.1"));
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(figure(c.figure), before + 1);
        if (c.kind == Kind::kRefused) {
            EXPECT_EQ(outcome.retry_after, 1500ms);
        } else {
            ASSERT_TRUE(outcome.value.ok());
            EXPECT_EQ(outcome.value.value(), 1);
        }
    }
    // A store failure is the counted outcome's error, as is.
    FakeContributionStore failing;
    failing.failure = base::Error{"redis: connection pool timeout"};
    controllers::ContributionPolicy policy(instanceRules(60), failing, nullptr);
    const auto outcome = RunToEnd(policy.Count("k", ""));
    // The kind alone does not tell success: a failed store call is still kCounted, so value must
    // be checked with ok() before it is read.
    EXPECT_EQ(outcome.kind, Kind::kCounted);
    ASSERT_FALSE(outcome.value.ok());
    EXPECT_EQ(outcome.value.error().text, "redis: connection pool timeout");
}

// Only Admit is exercised, so the store stays untouched. Both calls come at the same instant from
// one client, which puts the second past the limit.
TEST(ContributionPolicy, ADryRunLetsPastTheLimitAndCountsIt) {
    FakeContributionStore store;
    controllers::ContributionRules rules = instanceRules(0);
    rules.dry_run = true;
    web::LocalRateLimiter limiter(*rules.limit, 100, &fakeNow);
    controllers::ContributionPolicy policy(rules, store, &limiter);
    EXPECT_FALSE(policy.Admit("a").refused);
    // Read between the two calls, so the increase of one belongs to the second.
    const std::uint64_t before = figure(models::ContributionEvent::kPastLimitDryRun);
    EXPECT_FALSE(policy.Admit("a").refused);
    EXPECT_EQ(figure(models::ContributionEvent::kPastLimitDryRun), before + 1);
}

TEST(ContributionPolicy, KeysAreOneTo255VisibleAsciiCharacters) {
    struct Case {
        std::string key;
        bool valid;
    };
    // The cases sit on the edges: lengths 0, 1, 255 and 256, and '!' and '~' as the first and last
    // visible ASCII characters. Space lies just below '!', tab is a control character, and the
    // last key ends in two bytes above the ASCII range.
    const Case cases[] = {
        {"a", true},   {std::string(255, 'k'), true}, {"!~", true},          {"", false},
        {std::string(256, 'k'), false}, {"a b", false}, {"a\tb", false}, {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(controllers::ContributionPolicy::ValidKey(c.key), c.valid);
    }
}

TEST(ContributionRules, ReadAsStartUpReadsThem) {
    using Keys = std::map<std::string, std::string, std::less<>>;  // lower-cased, as the store keeps them
    struct Case {
        std::string_view name;
        Keys keys;
        std::string error;  // "" : read
        std::int64_t retention;
        bool limited;
        bool shared;
    };
    // The unknown scope is an error even though no rate limit is set, so the scope is checked on
    // its own. An IPv4 prefix has at most 32 bits, which makes /33 unreadable.
    const Case cases[] = {
        {"nothing set: plain", {}, "", 0, false, false},
        {"negative numbers are off", {{"idempotencyretention", "-5"}, {"ratelimit", "-1"}}, "", 0, false, false},
        {"a shared limit", {{"ratelimit", "30"}, {"ratelimitscope", "shared"}, {"idempotencyretention", "60"}}, "",
         60, true, true},
        {"an unknown scope", {{"ratelimitscope", "global"}},
         "rateLimitScope: \"global\" is neither instance nor shared", 0, false, false},
        {"a proxy list that cannot be read", {{"trustedproxies", "10.0.0.0/33"}},
         "trustedProxies: \"10.0.0.0/33\" is not an address or CIDR range", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const settings::Store store(settings::Sections{{"default", c.keys}});
        const auto rules = controllers::ContributionRules::Read(store);
        // When an error is expected, the other expectations of the case do not apply: there are no
        // rules to read, so the loop moves on.
        if (!c.error.empty()) {
            ASSERT_FALSE(rules.ok());
            EXPECT_EQ(rules.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(rules.ok()) << rules.error().text;
        EXPECT_EQ(rules.value().retention_seconds, c.retention);
        EXPECT_EQ(rules.value().limit.has_value(), c.limited);
        EXPECT_EQ(rules.value().shared, c.shared);
        // Plain means neither a limit nor retention. Negative settings must therefore end up as
        // plain as unset ones.
        EXPECT_EQ(rules.value().plain(), !c.limited && c.retention == 0);
    }
}

}  // namespace
