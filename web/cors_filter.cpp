#include "web/cors_filter.hpp"

#include "web/router.hpp"

namespace web {

const CorsFilter* CorsFilter::Make(std::string_view allow_origins) {
    CorsPolicy policy = CorsPolicy::Parse(allow_origins);
    if (policy.empty()) return nullptr;
    return new CorsFilter(std::move(policy));
}

bool CorsFilter::BeforeStatic(Context& ctx) const {
    const Request& request = ctx.request;
    if (std::string_view(request.method) != "OPTIONS") return false;
    // A preflight is answered only for a method the path has a route for,
    // ahead of static files, which would otherwise answer OPTIONS themselves.
    const bool answered = policy_.AnswerPreflight(request, ctx.response, [&](std::string_view wanted) {
        return Routes().Find(wanted, request.path, ctx.input.params) != nullptr;
    });
    if (answered) ctx.output.metric_route = "preflight";
    return answered;
}

FilterOutcome CorsFilter::OnRoute(Context& ctx) const {
    policy_.Decorate(ctx.request, ctx.response);
    return FilterOutcome::Pass();
}

}  // namespace web
