// Calls from other origins as a request filter (web/filter.hpp): before
// static files it answers the preflights the allow-list admits
// (web/cors.hpp); on every routed request it decorates the answer. Made at
// start-up from CorsAllowOrigins; left out of the list when that is empty.
#pragma once

#include <string_view>
#include <utility>

#include "web/cors.hpp"
#include "web/filter.hpp"

namespace web {

class CorsFilter : public Filter {
public:
    explicit CorsFilter(CorsPolicy policy) : policy_(std::move(policy)) {}

    // A process-lived filter for `allow_origins`; nullptr when it lists no origin.
    static const CorsFilter* Make(std::string_view allow_origins);

    bool BeforeStatic(Context& ctx) const override;
    FilterOutcome OnRoute(Context& ctx) const override;

private:
    CorsPolicy policy_;
};

}  // namespace web
