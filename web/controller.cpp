/*
 * Runs the steps around one controller action. BeginLifecycle binds the request and calls the
 * controller's hooks, StartAction turns the action name into a coroutine, and EndLifecycle closes
 * up. RunFresh calls them in that order on one fresh copy, leaving out StartAction when
 * BeginLifecycle returns false.
 */
#include "web/controller.hpp"

#include <stdexcept>
#include <string>

#include "logging/logger.hpp"
#include "settings/framework.hpp"
#include "web/error_pages.hpp"

namespace web {

void Controller::Init(Context& ctx, std::string_view controller_name, std::string_view action_name) {
    ctx_ = &ctx;
    // Both names are kept as views, so the caller's text must outlive this controller.
    controller_name_ = controller_name;
    action_name_ = action_name;
    if (!ctx.input.data.has_value()) ctx.input.data.emplace();
}

// Runs lazily: the refusal is written when the coroutine is awaited, not when Get is called.
boost::asio::awaitable<void> Controller::Get() {
    WriteMethodNotAllowed(ctx().response);
    co_return;
}

boost::asio::awaitable<void> Controller::Post() {
    WriteMethodNotAllowed(ctx().response);
    co_return;
}

boost::asio::awaitable<void> Controller::Delete() {
    WriteMethodNotAllowed(ctx().response);
    co_return;
}

boost::asio::awaitable<void> Controller::Put() {
    WriteMethodNotAllowed(ctx().response);
    co_return;
}

boost::asio::awaitable<void> Controller::Head() {
    WriteMethodNotAllowed(ctx().response);
    co_return;
}

boost::asio::awaitable<void> Controller::Patch() {
    WriteMethodNotAllowed(ctx().response);
    co_return;
}

boost::asio::awaitable<void> Controller::Options() {
    WriteMethodNotAllowed(ctx().response);
    co_return;
}

Action Controller::FindAction(std::string_view) const { return nullptr; }

bool BeginLifecycle(Controller& fresh, Context& ctx, std::string_view type_name, std::string_view action) {
    fresh.Init(ctx, type_name, action);
    fresh.Prepare();
    // Cross-site request forgery checks are not part of this framework; the
    // switch stays off.
    fresh.URLMapping();
    // A hook that starts the response thereby cancels the action.
    return !ctx.response.started();
}

boost::asio::awaitable<void> StartAction(Controller& fresh, std::string_view action) {
    // Verbs match first and by exact case: "GET" never reaches FindAction, while "get" does.
    if (action == "GET") return fresh.Get();
    if (action == "POST") return fresh.Post();
    if (action == "DELETE") return fresh.Delete();
    if (action == "PUT") return fresh.Put();
    if (action == "HEAD") return fresh.Head();
    if (action == "PATCH") return fresh.Patch();
    if (action == "OPTIONS") return fresh.Options();
    const Action found = fresh.FindAction(action);
    // Route registration checks the names, so this is a programming error;
    // failure recovery answers it like any other failure.
    if (found == nullptr) throw std::logic_error("no action named " + std::string(action));
    return (fresh.*found)();
}

void EndLifecycle(Controller& fresh, Context& ctx, std::string_view type_name, std::string_view action, bool ran) {
    // A pending status counts as an answer, so an action that leaves 404 there is not reported.
    if (ran && !ctx.response.started() && ctx.output.pending_status == 0 && settings::Framework().AutoRender) {
        // There are no view templates to render from.
        logging::Error("no view template to render for", std::string(type_name) + "." + std::string(action));
    }
    // Also runs when the action was skipped, but not when it threw, as the exception leaves
    // RunFresh first.
    fresh.Finish();
}

}  // namespace web
