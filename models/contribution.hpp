// A contribution that counts once however often it is sent (an
// Idempotency-Key), and a per-client limit shared by every instance, both
// checked and applied in one Lua script: the remembered answer, the limit and
// the increment are one atomic step in Redis and one round trip. Every key
// the script touches carries the counter's name as its hash tag, so all of
// them live in the counter's hash slot (Redis Cluster runs a script only on
// keys of one slot).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/client.hpp"

namespace models {

struct ContributionRequest {
    std::string_view counter;            // the counter's key
    std::string_view idempotency_key;    // "" for none
    std::int64_t retention_seconds = 0;  // how long an answer is remembered; used with a key
    // The shared limit, when interval_us > 0: the client's key, the steady
    // interval between contributions and how far ahead a burst may run.
    std::string_view client;
    std::int64_t interval_us = 0;
    std::int64_t tolerance_us = 0;
    bool dry_run = false;  // a contribution past the limit still counts
    std::string_view request_id;  // names the request in a failure's log line; "" for none
};

struct ContributionResult {
    enum class Kind {
        kCounted,        // incremented now
        kReplayed,       // the key's remembered value; nothing incremented
        kRefused,        // past the shared limit; nothing incremented
        kCountedPastLimit,  // dry run: incremented, although the limit would have refused it
    };
    Kind kind = Kind::kCounted;
    std::int64_t value = 0;           // the counter's value (counted or remembered)
    std::int64_t retry_after_us = 0;  // when refused
};

// The script through `client`: EVALSHA, and only when Redis answers NOSCRIPT
// (the script did not run: Redis restarted and lost its cache) once more as
// EVAL with the script itself. Nothing else is ever sent twice. Errors as the
// counter commands give them.
boost::asio::awaitable<base::Result<ContributionResult>> Contribute(RedisClient& client,
                                                                  const ContributionRequest& request);

// The keys the script uses beside the counter, for tests and operators.
std::string RememberedAnswerKey(std::string_view counter, std::string_view idempotency_key);
std::string SharedLimitKey(std::string_view counter, std::string_view client);

// The SHA1 Redis knows the script by, in lower-case hex.
std::string_view ContributionScriptSha();

// What happened to contributions beyond counting, since the start, for the
// administration figures. Counted by whoever decides it.
enum class ContributionEvent : std::size_t {
    kReplayed,           // answered from a remembered answer
    kRefusedRateLimit,   // 429
    kRefusedInvalidKey,  // 400: an Idempotency-Key that is not 1-255 visible ASCII characters
    kPastLimitDryRun,    // would have been refused; counted all the same (dry run)
    kCount,
};
void CountContributionEvent(ContributionEvent event);
// Whether idempotency or a rate limit is on, set once at start-up by the one
// place that reads their settings; the figures above are reported only then.
void SetContributionRulesOn(bool on);
bool ContributionRulesOn();
std::array<std::uint64_t, static_cast<std::size_t>(ContributionEvent::kCount)> ContributionEventCounts();

// The answer the script remembered under `idempotency_key` (one GET of
// RememberedAnswerKey), nullopt when none is; for a request the instance's own
// limit refused, which is to get its record all the same. Errors as the
// counter commands give them.
boost::asio::awaitable<base::Result<std::optional<std::int64_t>>> RememberedAnswer(
    RedisClient& client, std::string_view counter, std::string_view idempotency_key);

}  // namespace models
