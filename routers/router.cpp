#include "routers/router.hpp"

#include "base/result.hpp"
#include "base/text.hpp"
#include "controllers/event.hpp"
#include "controllers/idempotency_filter.hpp"
#include "controllers/rate_limit_filter.hpp"
#include "settings/framework.hpp"
#include "web/cors_filter.hpp"
#include "web/error_pages.hpp"
#include "web/filter.hpp"
#include "web/router.hpp"

namespace routers {
namespace {

// Answers the empty 404: the status only, no header and no body of its own.
void notFound(web::ResponseWriter& response, const web::Request&) { response.WriteStatus(404); }

void stopOn(const base::Status& status) {
    // As a C string: the text ends at its first NUL, as it always has here.
    if (!status.ok()) base::ExitWithText(status.error().text.c_str());
}

}  // namespace

void Init() {
    // Lives for the whole process: every request's controller is copied from it.
    static const auto* prototype = new controllers::EventController();
    const web::ControllerInfo info = web::MakeControllerInfo(*prototype);

    web::Namespace v1("/v1", web::Routes().mode());
    stopOn(v1.Router("/second", info, "get:Second"));
    stopOn(v1.Router("/contribution", info, "post:Contribution"));
    if (settings::Framework().EnableStream) {
        controllers::InitStream(settings::Framework());
        stopOn(v1.Router("/stream", info, "get:Stream"));
    }
    web::Routes().AddNamespace(v1);

    web::RegisterErrorHandler("404", &notFound);
    InitFilters();
}

void InitFilters() {
    // The steps requests pass around their action, in the order requests meet
    // them: CORS first, so that every answer after it carries its headers;
    // the key check before the limit, so that a malformed key costs the
    // client nothing. A filter its settings give nothing to do is nullptr and
    // left out: with none, requests run as if there were no list.
    const web::Filter* const filters[] = {
        web::CorsFilter::Make(settings::Framework().CorsAllowOrigins),
        controllers::IdempotencyKeyFilter::Make(),
        controllers::RateLimitFilter::Make(),
    };
    web::ClearFilters();
    for (const web::Filter* filter : filters) {
        if (filter != nullptr) web::UseFilter(*filter);
    }
}

}  // namespace routers
