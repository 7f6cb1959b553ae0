#include "controllers/rate_limit_filter.hpp"

#include <chrono>

#include "controllers/contribution_answer.hpp"
#include "controllers/idempotency_filter.hpp"
#include "middlewares/return_struct.hpp"
#include "web/upstream_wait.hpp"

namespace controllers {
namespace {

void answer(web::Context& ctx, const ContributionOutcome& outcome) {
    auto ret = ContributionEnvelope(ctx.response, outcome);
    middlewares::BaseController(ctx).RenderOutput(ret);
}

// A refused request that carries a key: its record when the key has one.
// Its own frame, made only on this path. Dispatch awaits it while the request
// lives, so the key may stay a view into the request's header.
boost::asio::awaitable<void> replayOrRefuse(ContributionPolicy& policy, web::Context& ctx, std::string_view key,
                                            std::chrono::nanoseconds retry_after) {
    const web::UpstreamMark waiting = web::BeginUpstreamWait();
    const ContributionOutcome outcome = co_await policy.AfterRefusal(key, retry_after);
    web::EndUpstreamWait(ctx.output, waiting);
    answer(ctx, outcome);
}

}  // namespace

const RateLimitFilter* RateLimitFilter::Make() {
    ContributionPolicy* policy = ProcessPolicy();
    if (policy == nullptr || !policy->limitedHere()) return nullptr;
    return new RateLimitFilter(*policy);
}

bool RateLimitFilter::Concerns(const web::RouteEntry& entry, std::string_view action) const {
    return IsContribution(entry, action);
}

web::FilterOutcome RateLimitFilter::OnRoute(web::Context& ctx) const {
    const ContributionPolicy::Admission admission = policy_.Admit(policy_.LimitKeyOf(ctx.request));
    if (!admission.refused) return web::FilterOutcome::Pass();
    // The key filter ran first: a key here is a valid one.
    const std::string_view key = policy_.KeyOf(ctx.request);
    if (!key.empty()) {
        return web::FilterOutcome::AnswerBy(replayOrRefuse(policy_, ctx, key, admission.retry_after));
    }
    answer(ctx, policy_.Refuse(admission.retry_after));
    return web::FilterOutcome::Answered();
}

}  // namespace controllers
