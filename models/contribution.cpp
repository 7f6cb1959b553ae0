/*
 * Adds one to a counter in Redis through a Lua script that can also replay a remembered answer and
 * apply a client's limit. Contribute lays out keys and arguments in the order the script reads
 * them, sends the script by its SHA or, if Redis lacks it, in full, and readResult turns the
 * two-element answer into a result. RememberedAnswer looks up the same record with a plain GET.
 * Beside this, process-wide atomic tallies count events, and a plain flag says whether the rules
 * are on.
 */
#include "models/contribution.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <vector>

#include "models/cache.hpp"
#include "models/resp.hpp"

namespace models {
namespace {

// KEYS[1] the counter, then the remembered answer when ARGV[1] > 0, then the
// client's limit state when ARGV[2] > 0. ARGV: retention in seconds, the
// interval and the burst tolerance in microseconds (Redis's own clock, so
// every instance agrees on the time), "1" for a dry run.
// Answers {0, value} counted, {1, value} replayed, {2, us} refused for that
// long, {3, value} counted past the limit in a dry run. The limit is decided
// before anything is written, and the increment comes before the other
// writes: when the increment fails (the key holds something else) nothing is
// remembered and the limit is not charged.
constexpr std::string_view kScript = R"lua(local n = 2
local record, limit
if tonumber(ARGV[1]) > 0 then record = KEYS[n]; n = n + 1 end
if tonumber(ARGV[2]) > 0 then limit = KEYS[n] end
if record then
  local prior = redis.call('GET', record)
  if prior then return {1, prior} end
end
local past = 0
local now, due
if limit then
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000000 + tonumber(t[2])
  due = tonumber(redis.call('GET', limit)) or now
  if due < now then due = now end
  local from = due - tonumber(ARGV[3])
  if now < from then
    if ARGV[4] ~= '1' then return {2, from - now} end
    past = 1
  end
end
local value = redis.call('INCR', KEYS[1])
if limit and past == 0 then
  local nextdue = due + tonumber(ARGV[2])
  redis.call('SET', limit, nextdue, 'PX', math.ceil((nextdue - now) / 1000))
end
if record then redis.call('SET', record, value, 'EX', ARGV[1]) end
return {past * 3, value}
)lua";

constexpr std::size_t kEvents = static_cast<std::size_t>(ContributionEvent::kCount);
std::array<std::atomic<std::uint64_t>, kEvents> g_events{};
bool g_rules_on = false;  // set at start-up, before serving

// Writes each digest byte as two digits, high half first, so 0xA3 becomes "a3". The 20 bytes of a
// SHA-1 give the 40 lower-case characters that EVALSHA looks a script up by.
std::string sha1Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    (void)EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

// Counter "hits", kind "limit:" and name "c1" give "{hits}:limit:c1". Redis Cluster hashes just
// the part in braces, which puts this key in the slot of "hits" itself. The 3 reserved bytes are
// the brace, the closing brace and the colon.
std::string hashTagged(std::string_view counter, std::string_view kind, std::string_view name) {
    std::string key;
    key.reserve(counter.size() + kind.size() + name.size() + 3);
    key.append("{").append(counter).append("}:").append(kind).append(name);
    return key;
}

// The range check comes before the cast to Kind, whose enumerators must stay in the order of the
// script's codes 0 to 3. Reordering either side alone would silently change what an answer means.
base::Result<ContributionResult> readResult(const Reply& reply) {
    if (reply.kind != ReplyKind::kArray || reply.elements.size() != 2 ||
        reply.elements[0].kind != ReplyKind::kInteger || reply.elements[0].integer < 0 ||
        reply.elements[0].integer > 3) {
        return UnexpectedReplyType(reply.kind);
    }
    // The second element is an integer after INCR or a refusal, but a string when the script
    // replays what GET returned, so it goes through the same conversion as a counter reply.
    base::Result<std::int64_t> value = ConvertCounterReply(&reply.elements[1]);
    if (!value.ok()) return value.error();
    ContributionResult result;
    result.kind = static_cast<ContributionResult::Kind>(reply.elements[0].integer);
    if (result.kind == ContributionResult::Kind::kRefused) {
        // For a refusal the number is a wait in microseconds, not a count, so value keeps its 0.
        result.retry_after_us = value.value();
    } else {
        result.value = value.value();
    }
    return result;
}

}  // namespace

// Relaxed order is enough because no other data is published through these tallies. kCount is the
// array's size, not an event: passing it would index one past the end.
void CountContributionEvent(ContributionEvent event) {
    g_events[static_cast<std::size_t>(event)].fetch_add(1, std::memory_order_relaxed);
}

// Slots are read one after another while others may still be counting, so the copy is not a
// snapshot of a single moment.
std::array<std::uint64_t, kEvents> ContributionEventCounts() {
    std::array<std::uint64_t, kEvents> counts{};
    for (std::size_t i = 0; i < kEvents; ++i) counts[i] = g_events[i].load(std::memory_order_relaxed);
    return counts;
}

// The flag is not atomic, so a call made while other threads read it would be a data race.
void SetContributionRulesOn(bool on) { g_rules_on = on; }

bool ContributionRulesOn() { return g_rules_on; }

std::string_view ContributionScriptSha() {
    // Hashed on the first call and kept until exit, so the returned view stays valid, including in
    // the argument lists built from it.
    static const std::string sha = sha1Hex(kScript);
    return sha;
}

std::string RememberedAnswerKey(std::string_view counter, std::string_view idempotency_key) {
    return hashTagged(counter, "idempotency:", idempotency_key);
}

std::string SharedLimitKey(std::string_view counter, std::string_view client) {
    return hashTagged(counter, "limit:", client);
}

boost::asio::awaitable<base::Result<ContributionResult>> Contribute(RedisClient& client,
                                                                  const ContributionRequest& request) {
    // A key without a positive retention is treated as no key: the script is then sent retention 0
    // and no record key.
    const bool remember = !request.idempotency_key.empty() && request.retention_seconds > 0;
    const bool limit = request.interval_us > 0;
    // The argument list holds views into these strings, so they must live as long as the coroutine
    // waits on either command.
    const std::string record = remember ? RememberedAnswerKey(request.counter, request.idempotency_key) : "";
    const std::string limit_key = limit ? SharedLimitKey(request.counter, request.client) : "";
    const std::string retention = std::to_string(remember ? request.retention_seconds : 0);
    const std::string interval = std::to_string(limit ? request.interval_us : 0);
    // With an interval of 1000000 and a tolerance of 2000000, three contributions at the same
    // instant pass and move the due time to now + 3 s; the fourth may come from now + 1 s on and
    // is refused for 1000000 us.
    const std::string tolerance = std::to_string(request.tolerance_us);
    // Redis splits KEYS from ARGV at this count, so it must match the keys pushed below: 1 to 3.
    const std::string key_count = std::to_string(1 + (remember ? 1 : 0) + (limit ? 1 : 0));

    // EVALSHA|EVAL, script or SHA, the key count, the keys, then ARGV.
    std::vector<std::string_view> args = {ContributionScriptSha(), key_count, request.counter};
    // The record goes before the limit key because the script takes them in that order; swapped,
    // the limit's due time would be replayed as an answer.
    if (remember) args.push_back(record);
    if (limit) args.push_back(limit_key);
    args.insert(args.end(), {std::string_view(retention), std::string_view(interval), std::string_view(tolerance),
                             request.dry_run ? std::string_view("1") : std::string_view("0")});

    Reply reply;
    CommandOutcome outcome = co_await client.Execute("EVALSHA", args, reply);
    if (outcome.failure == CommandFailure::kServer && outcome.error.text.starts_with("NOSCRIPT")) {
        // EVAL takes the same arguments with the text in place of the SHA. It also caches the
        // script, so later EVALSHA calls find it.
        args[0] = kScript;
        outcome = co_await client.Execute("EVAL", args, reply);
    }
    if (!outcome.ok()) {
        CountCommandFailure(outcome, request.request_id);
        co_return outcome.error;
    }
    base::Result<ContributionResult> result = readResult(reply);
    if (result.ok()) {
        NoteCommandSuccess();
    } else {
        CountReplyFailure(result.error(), request.request_id);
    }
    co_return result;
}

boost::asio::awaitable<base::Result<std::optional<std::int64_t>>> RememberedAnswer(
    RedisClient& client, std::string_view counter, std::string_view idempotency_key) {
    const std::string record = RememberedAnswerKey(counter, idempotency_key);
    const std::string_view args[] = {record};
    Reply reply;
    const CommandOutcome outcome = co_await client.Execute("GET", args, reply);
    if (!outcome.ok()) {
        CountCommandFailure(outcome);
        co_return outcome.error;
    }
    // Nil means nothing is stored under the key, or it has expired. That is a healthy answer, so
    // it counts as a success and returns an empty optional.
    if (reply.kind == ReplyKind::kNil) {
        NoteCommandSuccess();
        co_return std::optional<std::int64_t>();
    }
    base::Result<std::int64_t> value = ConvertCounterReply(&reply);
    if (!value.ok()) {
        CountReplyFailure(value.error());
        co_return value.error();
    }
    NoteCommandSuccess();
    co_return std::optional<std::int64_t>(value.value());
}

}  // namespace models
