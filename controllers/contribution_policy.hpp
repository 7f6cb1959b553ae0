// The contribution's rules, apart from HTTP: an Idempotency-Key makes a
// contribution count once however often it is sent (a repeat answers the
// value it got the first time), and a per-client limit refuses contributions
// past rateLimit, kept in this instance's memory (scope instance) or in Redis
// for every instance (scope shared, decided by the same script that counts).
// The policy decides and counts its figures (models/contribution.hpp); the
// request filters and the action beside it turn its outcomes into answers.
// The store and the limiter's clock are handed in, so tests drive it with
// fakes. One policy serves every I/O thread: it keeps no state of its own
// beyond the limiter, which guards itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/contribution.hpp"
#include "settings/store.hpp"
#include "web/client_address.hpp"
#include "web/context.hpp"
#include "web/rate_limit.hpp"

namespace controllers {

// The header a client names its contribution by, to have it counted once.
inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";

struct ContributionRules {
    std::int64_t retention_seconds = 0;  // > 0: answers to an Idempotency-Key are remembered this long
    std::optional<web::RateLimit> limit;
    bool shared = false;  // the limit lives in Redis, checked by the counting script
    bool dry_run = false;  // a contribution past the limit counts, and is noted
    web::TrustedProxies trusted;

    // Nothing beyond one INCR per contribution.
    bool plain() const { return retention_seconds <= 0 && !limit; }

    // idempotencyRetention, rateLimit, rateLimitBurst, rateLimitScope,
    // rateLimitDryRun and trustedProxies; the error's text is what stops
    // start-up.
    static base::Result<ContributionRules> Read(const settings::Store& store);
};

// Where contributions are counted and remembered: Redis in the service, a
// fake in tests. Each call is one round trip.
class ContributionStore {
public:
    virtual ~ContributionStore() = default;
    // The counter's plain increment; `request_id` names the request in a
    // failure's log line.
    virtual boost::asio::awaitable<base::Result<std::int64_t>> Increment(std::string_view request_id) = 0;
    // Replay, shared limit, count and remember as one step
    // (models::Contribute); `request.counter` is filled in by the store.
    virtual boost::asio::awaitable<base::Result<models::ContributionResult>> Contribute(
        models::ContributionRequest request) = 0;
    // The answer remembered under `key`; nullopt when there is none.
    virtual boost::asio::awaitable<base::Result<std::optional<std::int64_t>>> Remembered(std::string_view key) = 0;
};

// The service's store: `counter` through the process's Redis client.
class RedisContributionStore : public ContributionStore {
public:
    explicit RedisContributionStore(std::string_view counter) : counter_(counter) {}
    boost::asio::awaitable<base::Result<std::int64_t>> Increment(std::string_view request_id) override;
    boost::asio::awaitable<base::Result<models::ContributionResult>> Contribute(
        models::ContributionRequest request) override;
    boost::asio::awaitable<base::Result<std::optional<std::int64_t>>> Remembered(std::string_view key) override;

private:
    std::string_view counter_;  // a constant that lives as long as the process
};

struct ContributionOutcome {
    enum class Kind {
        kCounted,           // counted now; `value` is the new value or the store's error
        kReplayed,          // the key's remembered value; nothing counted
        kRefused,           // past the limit; nothing counted; come back after `retry_after`
        kCountedPastLimit,  // dry run: counted although the limit would have refused it
    };
    Kind kind = Kind::kCounted;
    base::Result<std::int64_t> value = std::int64_t{0};
    std::chrono::nanoseconds retry_after{0};
};

class ContributionPolicy {
public:
    // `local` is the instance scope's limiter (nullptr without a limit or in
    // scope shared); it and `store` outlive the policy.
    ContributionPolicy(ContributionRules rules, ContributionStore& store, web::LocalRateLimiter* local);

    const ContributionRules& rules() const { return rules_; }
    bool limitedHere() const { return local_ != nullptr; }

    // 1 to 255 visible ASCII characters.
    static bool ValidKey(std::string_view key);
    // The Idempotency-Key the request counts under: "" when it sends none or
    // retention is off. Whether it is valid is the caller's question.
    std::string_view KeyOf(const web::Request& request) const;
    // The key the limit counts the request's client under (trustedProxies'
    // reading, an IPv6 client by its /64).
    std::string LimitKeyOf(const web::Request& request) const;

    // This instance's limit for `client`: whether it refuses the request,
    // and for how long. An allowed request is charged; in a dry run a
    // request past the limit is let through, counted and logged as such.
    struct Admission {
        bool refused = false;
        std::chrono::nanoseconds retry_after{0};
    };
    Admission Admit(std::string_view client);

    // The refusal of a request this instance's limit refused that carries no key.
    ContributionOutcome Refuse(std::chrono::nanoseconds retry_after) const;
    // A request this instance's limit refused: the answer remembered under
    // `key` when it carries one that has one (a retry is never refused for
    // the limit's sake), else the refusal. A look-up that fails leaves the
    // refusal standing.
    boost::asio::awaitable<ContributionOutcome> AfterRefusal(std::string_view key, std::chrono::nanoseconds retry_after);

    // Counts a contribution this instance's limit let through (or that none
    // governs): one INCR without a key or shared limit, else the script,
    // which replays a remembered key first and, in scope shared, applies the
    // limit. `request_id` names the request in a failure's log line.
    boost::asio::awaitable<ContributionOutcome> Count(std::string_view key, std::string_view client,
                                                      std::string_view request_id = {});

private:
    void notePastLimit(std::string_view client) const;

    ContributionRules rules_;
    ContributionStore& store_;
    web::LocalRateLimiter* local_;
};

// The process's policy, made once at start-up by InitContributions; nullptr
// before that.
ContributionPolicy* ProcessPolicy();
void InstallProcessPolicy(ContributionPolicy* policy);

}  // namespace controllers
