// The counter's two actions. A fresh EventController serves each request and
// holds nothing between requests; both actions make exactly one call into the
// counter store and answer with the JSON envelope.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "settings/framework.hpp"
#include "settings/store.hpp"
#include "web/controller.hpp"

namespace controllers {

inline constexpr std::string_view kCounterKey = "hi:mirevol";

// Reads idempotencyRetention, rateLimit, rateLimitBurst, rateLimitScope,
// rateLimitDryRun and trustedProxies, once at start-up, before serving, into
// the process's contribution policy (controllers/contribution_policy.hpp),
// which the contribution's request filters and action share. With all of
// them unset a contribution is exactly one INCR, as before. A trustedProxies
// or rateLimitScope that cannot be read stops start-up with its text on
// standard error.
void InitContributions(const settings::Store& store);

// With EnableStream on: the process's stream of the live count
// (web/event_stream.hpp), reading the counter through the client, its limits
// from StreamMaxWatchers and ServerTimeOut. Start-up only, before serving.
void InitStream(const settings::FrameworkSettings& framework);

// What a client refused a stream is told in "m", with 503 and Retry-After.
inline constexpr std::string_view kTooManyWatchersText = "too many watchers";
inline constexpr std::string_view kNoWatcherMemoryText = "no memory for another watcher";

class EventController : public web::Controller {
public:
    static constexpr std::string_view kTypeName = "EventController";

    // GET: the counter's current value.
    boost::asio::awaitable<void> Second();
    // POST: adds one and answers the new value. With an Idempotency-Key (when
    // idempotencyRetention is set) a repeat of the key answers the value it
    // got the first time; past rateLimit the answer is 429. The key check and
    // this instance's limit run before it, as request filters
    // (controllers/idempotency_filter.hpp, controllers/rate_limit_filter.hpp).
    boost::asio::awaitable<void> Contribution();
    // GET (EnableStream): the counter's value now and each new one, as
    // Server-Sent Events on a connection kept for them.
    boost::asio::awaitable<void> Stream();

    web::Action FindAction(std::string_view name) const override;
};

}  // namespace controllers
