// The service's filter list as start-up makes it: with every setting unset
// there is none, so requests run as before any list existed; with them set,
// CORS, the key check and this instance's limit, in that order.
#include "routers/router.hpp"

#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "controllers/event.hpp"
#include "controllers/idempotency_filter.hpp"
#include "controllers/rate_limit_filter.hpp"
#include "settings/framework.hpp"
#include "settings/store.hpp"
#include "web/cors_filter.hpp"
#include "web/error_pages.hpp"
#include "web/filter.hpp"

namespace {

std::vector<const std::type_info*> listed() {
    std::vector<const std::type_info*> types;
    for (const web::Filter* filter : web::Filters()) types.push_back(&typeid(*filter));
    return types;
}

// One process, one start-up each: the settings unset first, then set.
TEST(FilterList, NoneUnsetThenInTheOrderRequestsMeetThem) {
    web::CreateErrorHandlerTable();
    routers::Init();
    EXPECT_TRUE(web::Filters().empty());

    settings::MutableFramework().CorsAllowOrigins = "https://a.example";
    controllers::InitContributions(settings::Store(settings::Sections{
        {"default", {{"idempotencyretention", "60"}, {"ratelimit", "60"}}}}));
    // Only the list is made again: the routes stay as the first start-up made them.
    routers::InitFilters();
    EXPECT_EQ(listed(), (std::vector<const std::type_info*>{&typeid(web::CorsFilter),
                                                             &typeid(controllers::IdempotencyKeyFilter),
                                                             &typeid(controllers::RateLimitFilter)}));
}

}  // namespace
