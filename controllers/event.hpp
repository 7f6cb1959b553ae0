// The counter's two actions. A fresh EventController serves each request and
// holds nothing between requests; both actions make exactly one call into the
// counter store and answer with the JSON envelope.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/controller.hpp"

namespace controllers {

inline constexpr std::string_view kCounterKey = "hi:mirevol";

class EventController : public web::Controller {
public:
    static constexpr std::string_view kTypeName = "EventController";

    // GET: the counter's current value.
    boost::asio::awaitable<void> Second();
    // POST: adds one and answers the new value.
    boost::asio::awaitable<void> Contribution();

    web::Action FindAction(std::string_view name) const override;
};

}  // namespace controllers
