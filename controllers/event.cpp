#include "controllers/event.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/text.hpp"
#include "controllers/contribution_answer.hpp"
#include "controllers/contribution_policy.hpp"
#include "middlewares/return_struct.hpp"
#include "models/cache.hpp"
#include "models/contribution.hpp"
#include "models/resp.hpp"
#include "web/event_stream.hpp"
#include "web/rate_limit.hpp"
#include "web/upstream_wait.hpp"

namespace controllers {
namespace {

// Seconds a client refused a stream is asked to wait before trying again.
constexpr std::string_view kStreamRetryAfter = "5";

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
    value.data = middlewares::CompactEnvelope(EnvelopeFor(result));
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
    const web::UpstreamMark waiting = web::BeginUpstreamWait();
    const base::Result<std::int64_t> result = co_await models::GetRedis(kCounterKey, ctx().request.request_id);
    web::EndUpstreamWait(ctx().output, waiting);
    auto ret = EnvelopeFor(result);
    middlewares::BaseController(*this).RenderOutput(ret);
}

namespace {

// Whether contributions run under rules; a function, so that nothing of the
// question stays in the plain contribution's frame.
bool underRules() {
    const ContributionPolicy* policy = ProcessPolicy();
    return policy != nullptr && !policy->rules().plain();
}

// A contribution under an Idempotency-Key or a rate limit, past the filters
// that check the key and charge this instance's limit. A coroutine of its
// own, so that a plain contribution's frame stays as small as it was.
boost::asio::awaitable<void> contributeUnderRules(web::Controller& controller) {
    ContributionPolicy& policy = *ProcessPolicy();
    const web::Request& request = controller.ctx().request;
    std::string client;
    if (policy.rules().limit && policy.rules().shared) client = policy.LimitKeyOf(request);
    const web::UpstreamMark waiting = web::BeginUpstreamWait();
    const ContributionOutcome outcome = co_await policy.Count(policy.KeyOf(request), client, request.request_id);
    web::EndUpstreamWait(controller.ctx().output, waiting);
    auto ret = ContributionEnvelope(controller.ctx().response, outcome);
    // A replayed answer is a value from the past: only a new count is news.
    if (outcome.kind == ContributionOutcome::Kind::kCounted ||
        outcome.kind == ContributionOutcome::Kind::kCountedPastLimit) {
        tellWatchers(outcome.value, ret);
    }
    middlewares::BaseController(controller).RenderOutput(ret);
}

// A plain contribution with coalescing on: of a batch, only the holder of
// its highest value tells the watchers, as one INCR would have.
boost::asio::awaitable<void> contributeCoalesced(web::Controller& controller) {
    const web::UpstreamMark waiting = web::BeginUpstreamWait();
    const models::IncrementAnswer answer =
        co_await models::IncrRedisAnswer(kCounterKey, controller.ctx().request.request_id);
    web::EndUpstreamWait(controller.ctx().output, waiting);
    auto ret = EnvelopeFor(answer.value);
    if (answer.highest) tellWatchers(answer.value, ret);
    middlewares::BaseController(controller).RenderOutput(ret);
}

}  // namespace

void InitContributions(const settings::Store& store) {
    base::Result<ContributionRules> rules = ContributionRules::Read(store);
    if (!rules.ok()) base::ExitWithText(rules.error().text);
    const bool plain = rules.value().plain();
    web::LocalRateLimiter* local = nullptr;
    if (rules.value().limit && !rules.value().shared) local = &web::InstallProcessLimiter(*rules.value().limit);
    // Lives for the whole process: filters and actions hold on to it.
    static auto* const redis_store = new RedisContributionStore(kCounterKey);
    InstallProcessPolicy(new ContributionPolicy(rules.value(), *redis_store, local));
    models::SetContributionRulesOn(!plain);
}

boost::asio::awaitable<void> EventController::Contribution() {
    if (underRules()) {
        co_await contributeUnderRules(*this);
        co_return;
    }
    if (models::Coalescing()) {
        co_await contributeCoalesced(*this);
        co_return;
    }
    const web::UpstreamMark waiting = web::BeginUpstreamWait();
    const base::Result<std::int64_t> result = co_await models::IncrRedis(kCounterKey, ctx().request.request_id);
    web::EndUpstreamWait(ctx().output, waiting);
    auto ret = EnvelopeFor(result);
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
        auto ret = ClientError(503, refusal == web::StreamRefusal::kNoMemory ? kNoWatcherMemoryText
                                                                             : kTooManyWatchersText);
        ret.S = 5;
        middlewares::BaseController(*this).RenderOutput(ret);
        co_return;
    }
    const web::UpstreamMark waiting = web::BeginUpstreamWait();
    co_await stream->Refresh();
    web::EndUpstreamWait(ctx.output, waiting);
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
