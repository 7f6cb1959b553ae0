#include "controllers/event.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/text.hpp"
#include "logging/logger.hpp"
#include "middlewares/return_struct.hpp"
#include "models/cache.hpp"
#include "models/contribution.hpp"
#include "models/resp.hpp"
#include "web/client_address.hpp"
#include "web/event_stream.hpp"
#include "web/rate_limit.hpp"

namespace controllers {
namespace {

constexpr std::string_view kNoResult = "no result";
constexpr std::string_view kKeyHeader = "Idempotency-Key";
constexpr std::size_t kMaxKeyLength = 255;
// Seconds a client refused a stream is asked to wait before trying again.
constexpr std::string_view kStreamRetryAfter = "5";

// Read once at start-up; only read afterwards.
struct ContributionSettings {
    std::int64_t retention_seconds = 0;
    std::optional<web::RateLimit> limit;
    bool shared = false;
    bool dry_run = false;
    web::TrustedProxies trusted;
    web::LocalRateLimiter* local = nullptr;  // the instance scope's limiter
    bool plain() const { return retention_seconds <= 0 && !limit; }
};
ContributionSettings g_contributions;

bool validKey(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyLength) return false;
    for (const char c : key) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

// Whole seconds, rounded up, never 0: "now" is not a time to come back.
std::string retryAfterSeconds(std::chrono::nanoseconds wait) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return std::to_string(seconds < 1 ? 1 : seconds);
}

middlewares::RenderStruct clientError(std::int64_t status, std::string_view text) {
    middlewares::RenderStruct ret;
    ret.Status = status;
    ret.S = 4;
    ret.M = std::string(text);
    ret.D = middlewares::EmptyList{};
    return ret;
}

// Past the limit: 429, with the wait until the next contribution is allowed.
middlewares::RenderStruct refusedPastLimit(web::ResponseWriter& response, std::chrono::nanoseconds wait) {
    models::CountContributionEvent(models::ContributionEvent::kRefusedRateLimit);
    response.SetHeader("Retry-After", retryAfterSeconds(wait));
    return clientError(429, kTooManyText);
}

// A dry run lets a contribution past the limit through, and says so.
void notePastLimit(std::string_view client) {
    models::CountContributionEvent(models::ContributionEvent::kPastLimitDryRun);
    logging::Warning("rate limit (dry run): a contribution from %s would have been refused", client);
}

// Every store outcome becomes one envelope: callers rely on "no result" being
// the only error that still answers 200.
middlewares::RenderStruct envelopeFor(const base::Result<std::int64_t>& result) {
    middlewares::RenderStruct ret;
    if (result.ok()) {
        ret.Status = 200;
        ret.S = 1;
        ret.M = "success";
        ret.D = result.value();
        return ret;
    }
    const std::string& text = result.error().text;
    if (text == kNoResult) {
        ret.Status = 200;
        ret.S = 2;
        ret.M = std::string(kNoResult);
    } else {
        ret.Status = 500;
        ret.S = 5;
        ret.M = text.empty() ? std::string("exec error") : text;
    }
    ret.D = middlewares::EmptyList{};
    return ret;
}

// Watchers learn of an increment from the instance that made it at once,
// rather than at the next poll.
void tellWatchers(const base::Result<std::int64_t>& result, const middlewares::RenderStruct& envelope) {
    web::EventStream* stream = web::ProcessStream();
    if (stream == nullptr || !result.ok() || !stream->watched()) return;
    stream->Push(result.value(), middlewares::CompactEnvelope(envelope));
}

// The counter as watchers are told it: the envelope GET /v1/second answers,
// compact, with the value as the event's id when there is one.
boost::asio::awaitable<web::StreamValue> readForWatchers() {
    const base::Result<std::int64_t> result = co_await models::GetRedis(kCounterKey);
    web::StreamValue value;
    if (result.ok()) value.id = result.value();
    value.data = middlewares::CompactEnvelope(envelopeFor(result));
    co_return value;
}

// The id a reconnecting client saw last; only a plain decimal counts.
std::optional<std::int64_t> lastEventId(const web::Request& request) {
    if (!request.HasHeader("Last-Event-ID")) return std::nullopt;
    const base::Result<std::int64_t> id = models::ParseInt64(request.Header("Last-Event-ID"));
    if (!id.ok()) return std::nullopt;
    return id.value();
}

}  // namespace

boost::asio::awaitable<void> EventController::Second() {
    auto ret = envelopeFor(co_await models::GetRedis(kCounterKey));
    middlewares::BaseController(*this).RenderOutput(ret);
}

namespace {

// A contribution under an Idempotency-Key or a rate limit. A coroutine of its
// own, so that a plain contribution's frame stays as small as it was.
boost::asio::awaitable<void> contributeUnderRules(web::Controller& controller) {
    const ContributionSettings& s = g_contributions;
    web::Request& request = controller.ctx().request;
    web::ResponseWriter& response = controller.ctx().response;
    middlewares::BaseController base(controller);

    std::string_view key;
    if (s.retention_seconds > 0 && request.HasHeader(kKeyHeader)) {
        key = request.Header(kKeyHeader);
        if (!validKey(key)) {
            models::CountContributionEvent(models::ContributionEvent::kRefusedInvalidKey);
            auto ret = clientError(400, kBadKeyText);
            base.RenderOutput(ret);
            co_return;
        }
    }

    std::string client;
    if (s.limit) client = web::ClientLimitKey(web::AttributedClient(request, s.trusted));
    if (s.local != nullptr) {
        const web::LocalRateLimiter::Decision decision = s.local->Take(client);
        if (!decision.allowed && s.dry_run) {
            notePastLimit(client);
        } else if (!decision.allowed) {
            auto ret = refusedPastLimit(response, decision.retry_after);
            base.RenderOutput(ret);
            co_return;
        }
    }

    const bool shared_limit = s.limit && s.shared;
    if (key.empty() && !shared_limit) {
        const base::Result<std::int64_t> result = co_await models::IncrRedis(kCounterKey);
        auto ret = envelopeFor(result);
        tellWatchers(result, ret);
        base.RenderOutput(ret);
        co_return;
    }

    models::ContributionRequest contribution;
    contribution.counter = kCounterKey;
    contribution.idempotency_key = key;
    contribution.retention_seconds = s.retention_seconds;
    if (shared_limit) {
        contribution.client = client;
        contribution.interval_us = std::chrono::duration_cast<std::chrono::microseconds>(s.limit->interval()).count();
        contribution.tolerance_us = std::chrono::duration_cast<std::chrono::microseconds>(s.limit->tolerance()).count();
        contribution.dry_run = s.dry_run;
    }
    const base::Result<models::ContributionResult> result =
        co_await models::Contribute(models::Client(), contribution);
    if (!result.ok()) {
        auto ret = envelopeFor(result.error());
        base.RenderOutput(ret);
        co_return;
    }
    using Kind = models::ContributionResult::Kind;
    switch (result.value().kind) {
        case Kind::kRefused: {
            auto ret = refusedPastLimit(response, std::chrono::microseconds(result.value().retry_after_us));
            base.RenderOutput(ret);
            co_return;
        }
        case Kind::kReplayed:
            models::CountContributionEvent(models::ContributionEvent::kReplayed);
            response.SetHeader("Idempotent-Replayed", "true");
            break;
        case Kind::kCountedPastLimit:
            notePastLimit(client);
            break;
        case Kind::kCounted:
            break;
    }
    const base::Result<std::int64_t> counted = result.value().value;
    auto ret = envelopeFor(counted);
    // A replayed answer is a value from the past: only a new count is news.
    if (result.value().kind != Kind::kReplayed) tellWatchers(counted, ret);
    base.RenderOutput(ret);
}

}  // namespace

void InitContributions(const settings::Store& store) {
    ContributionSettings& s = g_contributions;
    s.retention_seconds = std::max<std::int64_t>(store.GetInt("idempotencyRetention", 0), 0);
    const std::int64_t per_minute = store.GetInt("rateLimit", 0);
    if (per_minute > 0) {
        s.limit = web::RateLimit{per_minute, std::max<std::int64_t>(store.GetInt("rateLimitBurst", 1), 1)};
    }
    const std::string scope = store.Get("rateLimitScope");
    if (scope != "" && scope != "instance" && scope != "shared") {
        base::ExitWithText("rateLimitScope: " + base::Quoted(scope) + " is neither instance nor shared");
    }
    s.shared = scope == "shared";
    s.dry_run = store.GetBool("rateLimitDryRun", false);
    base::Result<web::TrustedProxies> trusted = web::TrustedProxies::Parse(store.Get("trustedProxies"));
    if (!trusted.ok()) base::ExitWithText(trusted.error().text);
    s.trusted = std::move(trusted.value());
    if (s.limit && !s.shared) s.local = &web::InstallProcessLimiter(*s.limit);
    models::SetContributionRulesOn(!s.plain());
}

boost::asio::awaitable<void> EventController::Contribution() {
    if (!g_contributions.plain()) {
        co_await contributeUnderRules(*this);
        co_return;
    }
    const base::Result<std::int64_t> result = co_await models::IncrRedis(kCounterKey);
    auto ret = envelopeFor(result);
    tellWatchers(result, ret);
    middlewares::BaseController(*this).RenderOutput(ret);
}

boost::asio::awaitable<void> EventController::Stream() {
    web::EventStream* stream = web::ProcessStream();
    web::Context& ctx = this->ctx();
    web::StreamRefusal refusal = web::StreamRefusal::kNone;
    std::shared_ptr<web::ConnectionTaker> taker =
        stream != nullptr ? stream->Admit(lastEventId(ctx.request), refusal) : nullptr;
    if (taker == nullptr) {
        ctx.response.SetHeader("Retry-After", kStreamRetryAfter);
        auto ret = clientError(503, refusal == web::StreamRefusal::kNoMemory ? kNoWatcherMemoryText
                                                                             : kTooManyWatchersText);
        ret.S = 5;
        middlewares::BaseController(*this).RenderOutput(ret);
        co_return;
    }
    co_await stream->Refresh();
    ctx.response.SetHeader("Content-Type", "text/event-stream");
    ctx.response.SetHeader("Cache-Control", "no-cache");
    // nginx passes each event on at once, whatever its proxy_buffering says.
    ctx.response.SetHeader("X-Accel-Buffering", "no");
    ctx.response.WriteStatus(200);
    ctx.output.hand_over = std::move(taker);
}

void InitStream(const settings::FrameworkSettings& framework) {
    web::StreamLimits limits;
    limits.max_watchers = framework.StreamMaxWatchers > 0 ? framework.StreamMaxWatchers : 0;
    // The server's write time-out bounds each write to a watcher as it bounds
    // each answer; without one, a watcher that takes nothing for this long
    // is dropped all the same, as it would hold its place for ever.
    if (framework.ServerTimeOut > 0) limits.write_timeout = std::chrono::seconds(framework.ServerTimeOut);
    web::InstallProcessStream(new web::EventStream(limits, &readForWatchers));
}

web::Action EventController::FindAction(std::string_view name) const {
    if (name == "Second") return static_cast<web::Action>(&EventController::Second);
    if (name == "Contribution") return static_cast<web::Action>(&EventController::Contribution);
    if (name == "Stream") return static_cast<web::Action>(&EventController::Stream);
    return web::Controller::FindAction(name);
}

}  // namespace controllers
