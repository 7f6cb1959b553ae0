// The Idempotency-Key check as a request filter (web/filter.hpp), for the
// contribution only: a key that is not 1 to 255 visible ASCII characters is
// answered 400 before the limit or the store sees the request. On only with
// idempotencyRetention set.
#pragma once

#include <string_view>

#include "controllers/contribution_policy.hpp"
#include "web/filter.hpp"

namespace controllers {

class IdempotencyKeyFilter : public web::Filter {
public:
    explicit IdempotencyKeyFilter(const ContributionPolicy& policy) : policy_(policy) {}

    // A process-lived filter over the process's policy; nullptr when there is
    // none or it remembers no answers.
    static const IdempotencyKeyFilter* Make();

    bool Concerns(const web::RouteEntry& entry, std::string_view action) const override;
    web::FilterOutcome OnRoute(web::Context& ctx) const override;

private:
    const ContributionPolicy& policy_;
};

// Whether a routed request is the contribution: the counter's controller and
// its Contribution action (a _method override to another action is not).
bool IsContribution(const web::RouteEntry& entry, std::string_view action);

}  // namespace controllers
