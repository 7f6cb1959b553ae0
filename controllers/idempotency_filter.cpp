/*
 * Stops a contribution with a malformed Idempotency-Key by answering 400 from the filter, and lets
 * other requests through.
 */
#include "controllers/idempotency_filter.hpp"

#include "controllers/contribution_answer.hpp"
#include "controllers/event.hpp"
#include "middlewares/return_struct.hpp"
#include "models/contribution.hpp"
#include "web/router.hpp"

namespace controllers {

// Both parts are needed: an action of the same name on another controller is not matched.
bool IsContribution(const web::RouteEntry& entry, std::string_view action) {
    return action == "Contribution" && entry.controller.type_name == EventController::kTypeName;
}

const IdempotencyKeyFilter* IdempotencyKeyFilter::Make() {
    const ContributionPolicy* policy = ProcessPolicy();
    // The policy has to be installed before this runs, or no filter is made.
    if (policy == nullptr || policy->rules().retention_seconds <= 0) return nullptr;
    return new IdempotencyKeyFilter(*policy);
}

bool IdempotencyKeyFilter::Concerns(const web::RouteEntry& entry, std::string_view action) const {
    return IsContribution(entry, action);
}

web::FilterOutcome IdempotencyKeyFilter::OnRoute(web::Context& ctx) const {
    // HasHeader is tested first because KeyOf gives an empty key for a missing header, which
    // ValidKey rejects. A header sent empty is therefore refused, while a request without one
    // passes.
    if (!ctx.request.HasHeader(kIdempotencyKeyHeader) || ContributionPolicy::ValidKey(policy_.KeyOf(ctx.request))) {
        return web::FilterOutcome::Pass();
    }
    models::CountContributionEvent(models::ContributionEvent::kRefusedInvalidKey);
    auto ret = ClientError(400, kBadKeyText);
    middlewares::BaseController(ctx).RenderOutput(ret);
    return web::FilterOutcome::Answered();
}

}  // namespace controllers
