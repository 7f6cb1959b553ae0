// The response envelope and the controller wrapper through which actions
// answer and read request input (the accessors it inherits,
// middlewares/input_adapter.hpp). A BaseController refers to one request's
// context and is used on that request's task only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "middlewares/input_adapter.hpp"
#include "web/context.hpp"
#include "web/controller.hpp"

namespace middlewares {

struct EmptyList {};  // written as [] in both forms, never as null

// null, an integer, a text, an empty list, or a floating-point number (which
// has no JSON form when it is not finite: serialisation then fails).
using JsonValue = std::variant<std::monostate, std::int64_t, std::string, EmptyList, double>;

struct RenderStruct {
    std::int64_t Status = 0;  // HTTP status to send; 0 sends none (200 by default). Never serialised.
    std::int64_t S = 0;       // "s"
    std::string M;            // "m"
    JsonValue D;              // "d"
};

// The envelope in the compact form (run mode prod), for envelopes that travel
// inside something else rather than as a response body (an event of the live
// count); "" when it has no JSON form.
std::string CompactEnvelope(const RenderStruct& ret);

class BaseController : public InputAccessors {
public:
    explicit BaseController(const web::Controller& controller) : InputAccessors(controller.ctx()) {}
    explicit BaseController(web::Context& ctx) : InputAccessors(ctx) {}

    // Answers the request with `ret` as JSON; the last thing an action does.
    void RenderOutput(RenderStruct& ret);
};

}  // namespace middlewares
