#include "controllers/event.hpp"

#include <cstdint>

#include "base/result.hpp"
#include "middlewares/return_struct.hpp"
#include "models/cache.hpp"

namespace controllers {
namespace {

constexpr std::string_view kNoResult = "no result";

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

}  // namespace

boost::asio::awaitable<void> EventController::Second() {
    auto ret = envelopeFor(co_await models::GetRedis(kCounterKey));
    middlewares::BaseController(*this).RenderOutput(ret);
}

boost::asio::awaitable<void> EventController::Contribution() {
    auto ret = envelopeFor(co_await models::IncrRedis(kCounterKey));
    middlewares::BaseController(*this).RenderOutput(ret);
}

web::Action EventController::FindAction(std::string_view name) const {
    if (name == "Second") return static_cast<web::Action>(&EventController::Second);
    if (name == "Contribution") return static_cast<web::Action>(&EventController::Contribution);
    return web::Controller::FindAction(name);
}

}  // namespace controllers
