// The per-client limit as a request filter (web/filter.hpp), for the
// contribution only, in scope instance: this instance's limiter is charged
// before the action; a request it refuses is answered 429 with Retry-After,
// unless it carries an Idempotency-Key with a remembered answer, which it
// gets instead (a retry is never refused for the limit's sake). In scope
// shared the limit is one atomic step with the count in Redis, so it is the
// contribution policy's, inside the action's one round trip, and this filter
// is not in the list.
#pragma once

#include <string_view>

#include "controllers/contribution_policy.hpp"
#include "web/filter.hpp"

namespace controllers {

class RateLimitFilter : public web::Filter {
public:
    explicit RateLimitFilter(ContributionPolicy& policy) : policy_(policy) {}

    // A process-lived filter over the process's policy; nullptr when there is
    // none or it has no limit of this instance's own.
    static const RateLimitFilter* Make();

    bool Concerns(const web::RouteEntry& entry, std::string_view action) const override;
    web::FilterOutcome OnRoute(web::Context& ctx) const override;

private:
    ContributionPolicy& policy_;
};

}  // namespace controllers
