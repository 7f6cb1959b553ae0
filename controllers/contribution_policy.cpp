/*
 * Reads the contribution rules from settings and decides, for each request, whether it is counted,
 * replayed or refused. In instance scope the limit is charged by Admit, and a refused request goes
 * on to Refuse or AfterRefusal; in shared scope the limit's figures travel with Count to the
 * store, which decides. Both ways end in a ContributionOutcome, and replays, refusals and dry-run
 * passes are added to the event figures along the way. The policy is installed through a
 * process-wide pointer that filters and actions read.
 */
#include "controllers/contribution_policy.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "logging/logger.hpp"
#include "models/cache.hpp"

namespace controllers {
namespace {

constexpr std::size_t kMaxKeyLength = 255;

ContributionPolicy* g_policy = nullptr;  // set at start-up, before serving; never freed

using Kind = ContributionOutcome::Kind;

ContributionOutcome outcomeOf(Kind kind, base::Result<std::int64_t> value) {
    ContributionOutcome outcome;
    outcome.kind = kind;
    outcome.value = std::move(value);
    return outcome;
}

}  // namespace

base::Result<ContributionRules> ContributionRules::Read(const settings::Store& store) {
    ContributionRules rules;
    // A negative retention becomes 0, which switches Idempotency-Key handling off.
    rules.retention_seconds = std::max<std::int64_t>(store.GetInt("idempotencyRetention", 0), 0);
    const std::int64_t per_minute = store.GetInt("rateLimit", 0);
    // With rateLimit at 0 or below, `limit` stays empty and the burst is not read. A burst below 1
    // is raised to 1.
    if (per_minute > 0) {
        rules.limit = web::RateLimit{per_minute, std::max<std::int64_t>(store.GetInt("rateLimitBurst", 1), 1)};
    }
    const std::string scope = store.Get("rateLimitScope");
    // Checked even when no limit is set, so a misspelled scope is an error either way. An unset
    // scope means instance.
    if (scope != "" && scope != "instance" && scope != "shared") {
        return base::Error{"rateLimitScope: " + base::Quoted(scope) + " is neither instance nor shared"};
    }
    rules.shared = scope == "shared";
    rules.dry_run = store.GetBool("rateLimitDryRun", false);
    base::Result<web::TrustedProxies> trusted = web::TrustedProxies::Parse(store.Get("trustedProxies"));
    if (!trusted.ok()) return trusted.error();
    rules.trusted = trusted.value();
    return rules;
}

boost::asio::awaitable<base::Result<std::int64_t>> RedisContributionStore::Increment(std::string_view request_id) {
    return models::IncrRedis(counter_, request_id);
}

boost::asio::awaitable<base::Result<models::ContributionResult>> RedisContributionStore::Contribute(
    models::ContributionRequest request) {
    request.counter = counter_;
    // Awaiting here keeps `request` alive in this frame until the call ends, even if the callee
    // takes it by reference; returning the awaitable directly would not.
    co_return co_await models::Contribute(models::Client(), request);
}

boost::asio::awaitable<base::Result<std::optional<std::int64_t>>> RedisContributionStore::Remembered(
    std::string_view key) {
    return models::RememberedAnswer(models::Client(), counter_, key);
}

ContributionPolicy::ContributionPolicy(ContributionRules rules, ContributionStore& store, web::LocalRateLimiter* local)
    : rules_(std::move(rules)), store_(store), local_(local) {}

// Space (0x20) and DEL (0x7F) fall just outside the range, so "a b" is rejected. Bytes above 0x7F
// fail whether char is signed (negative, below 0x21) or unsigned (above 0x7E).
bool ContributionPolicy::ValidKey(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyLength) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// The result is a view, not a copy, so the request has to outlive its use. An absent header and an
// empty one both give an empty view.
std::string_view ContributionPolicy::KeyOf(const web::Request& request) const {
    if (rules_.retention_seconds <= 0 || !request.HasHeader(kIdempotencyKeyHeader)) return {};
    return request.Header(kIdempotencyKeyHeader);
}

std::string ContributionPolicy::LimitKeyOf(const web::Request& request) const {
    return web::ClientLimitKey(web::ClientAddress(request, web::ClientReading::kTrusted, &rules_.trusted).text());
}

ContributionPolicy::Admission ContributionPolicy::Admit(std::string_view client) {
    if (local_ == nullptr) return {};
    const web::LocalRateLimiter::Decision decision = local_->Take(client);
    if (decision.allowed) return {};
    // The caller gets the same empty Admission as for an allowed request, so a keyless one then
    // ends in Count as kCounted, not kCountedPastLimit.
    if (rules_.dry_run) {
        notePastLimit(client);
        return {};
    }
    return Admission{true, decision.retry_after};
}

// Each call adds one to the refusal figure, so it is called once per refused request. `value`
// keeps its default 0, which ContributionEnvelope does not read for a refusal.
ContributionOutcome ContributionPolicy::Refuse(std::chrono::nanoseconds retry_after) const {
    models::CountContributionEvent(models::ContributionEvent::kRefusedRateLimit);
    ContributionOutcome outcome;
    outcome.kind = Kind::kRefused;
    outcome.retry_after = retry_after;
    return outcome;
}

boost::asio::awaitable<ContributionOutcome> ContributionPolicy::AfterRefusal(std::string_view key,
                                                                             std::chrono::nanoseconds retry_after) {
    // Only a refused request with a key costs a round trip; the limiter was
    // not charged for it (a refusal changes nothing), so nothing is given back.
    if (!key.empty()) {
        const base::Result<std::optional<std::int64_t>> remembered = co_await store_.Remembered(key);
        // The first test covers a failed look-up, the second a key with nothing remembered. The
        // optional is tested, not the number, so a remembered 0 is still replayed.
        if (remembered.ok() && remembered.value()) {
            models::CountContributionEvent(models::ContributionEvent::kReplayed);
            co_return outcomeOf(Kind::kReplayed, *remembered.value());
        }
    }
    co_return Refuse(retry_after);
}

// The views are held across the awaits, so the caller keeps the text behind them alive until the
// coroutine finishes.
boost::asio::awaitable<ContributionOutcome> ContributionPolicy::Count(std::string_view key, std::string_view client,
                                                                     std::string_view request_id) {
    const bool shared_limit = rules_.limit && rules_.shared;
    if (key.empty() && !shared_limit) co_return outcomeOf(Kind::kCounted, co_await store_.Increment(request_id));

    models::ContributionRequest contribution;
    contribution.request_id = request_id;
    contribution.idempotency_key = key;
    contribution.retention_seconds = rules_.retention_seconds;
    // An instance-scope limit is not passed on, since Admit is where it is charged; sending it too
    // would apply it twice.
    if (shared_limit) {
        contribution.client = client;
        contribution.interval_us =
            std::chrono::duration_cast<std::chrono::microseconds>(rules_.limit->interval()).count();
        // The cast drops fractions of a microsecond: 1,999 ns becomes 1.
        contribution.tolerance_us =
            std::chrono::duration_cast<std::chrono::microseconds>(rules_.limit->tolerance()).count();
        contribution.dry_run = rules_.dry_run;
    }
    const base::Result<models::ContributionResult> result = co_await store_.Contribute(contribution);
    // A store failure travels as kCounted with the error as its value, which EnvelopeFor later
    // turns into the answer.
    if (!result.ok()) co_return outcomeOf(Kind::kCounted, result.error());
    switch (result.value().kind) {
        case models::ContributionResult::Kind::kRefused:
            // Microseconds widen to nanoseconds without loss: 1,500,000 us is 1.5 s, which the
            // Retry-After header shows as 2.
            co_return Refuse(std::chrono::microseconds(result.value().retry_after_us));
        case models::ContributionResult::Kind::kReplayed:
            models::CountContributionEvent(models::ContributionEvent::kReplayed);
            co_return outcomeOf(Kind::kReplayed, result.value().value);
        case models::ContributionResult::Kind::kCountedPastLimit:
            notePastLimit(client);
            co_return outcomeOf(Kind::kCountedPastLimit, result.value().value);
        case models::ContributionResult::Kind::kCounted:
            break;
    }
    co_return outcomeOf(Kind::kCounted, result.value().value);
}

// Reached from Admit in instance scope and from Count in shared scope.
void ContributionPolicy::notePastLimit(std::string_view client) const {
    models::CountContributionEvent(models::ContributionEvent::kPastLimitDryRun);
    logging::Warning("rate limit (dry run): a contribution from %s would have been refused", client);
}

ContributionPolicy* ProcessPolicy() { return g_policy; }
void InstallProcessPolicy(ContributionPolicy* policy) { g_policy = policy; }

}  // namespace controllers
