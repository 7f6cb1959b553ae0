// A controller type and a route table shaped like the service's, for the route
// tree tests: namespace "/v1" with a GET route, a POST route and the other
// mapping forms.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/controller.hpp"
#include "web/router.hpp"

namespace testroutes {

// The actions are empty coroutines that finish at once, because the route tests compare action
// names and never run an action.
class RouteTestController : public web::Controller {
public:
    static constexpr std::string_view kTypeName = "RouteTestController";

    boost::asio::awaitable<void> Second() { co_return; }
    boost::asio::awaitable<void> Contribution() { co_return; }
    boost::asio::awaitable<void> Both() { co_return; }
    boost::asio::awaitable<void> Any() { co_return; }

    // The comparison is exact and case-sensitive: "Second" gives a member pointer, while "second"
    // gives nullptr, which route registration reports as a method that doesn't exist in the
    // controller. A new action needs a line here as well as its declaration, or no mapping can
    // name it.
    web::Action FindAction(std::string_view name) const override {
        if (name == "Second") return static_cast<web::Action>(&RouteTestController::Second);
        if (name == "Contribution") return static_cast<web::Action>(&RouteTestController::Contribution);
        if (name == "Both") return static_cast<web::Action>(&RouteTestController::Both);
        if (name == "Any") return static_cast<web::Action>(&RouteTestController::Any);
        return nullptr;
    }
};

inline web::ControllerInfo Info() {
    // Created on the first call and never deleted, so the pointer handed out in each
    // ControllerInfo stays valid for as long as the process runs.
    static const auto* prototype = new RouteTestController();
    return web::ControllerInfo{RouteTestController::kTypeName, prototype, nullptr};
}

inline web::RouteTrees BuildTestRoutes(web::RouteCase mode) {
    const web::ControllerInfo info = Info();
    web::Namespace v1("/v1", mode);
    const struct {
        std::string_view pattern;
        std::string_view mapping;
    } routes[] = {
        {"/second", "get:Second"},   {"/contribution", "post:Contribution"}, {"/both", "get,post:Both"},
        {"/any", "*:Any"},           {"/plain", ""},                         {"/mixed", "*:Any;get:Second"},
        {"/CamelRoute", "get:Second"},
    };
    for (const auto& route : routes) {
        const base::Status status = v1.Router(route.pattern, info, route.mapping);
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this
        // function must return the trees.
        EXPECT_TRUE(status.ok()) << route.pattern << ": " << status.error().text;
    }
    web::RouteTrees trees(mode);
    trees.AddNamespace(v1);
    return trees;
}

}  // namespace testroutes
