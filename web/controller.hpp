// Controllers: per-request objects made fresh from a prototype for every
// request (never shared between requests), run through the life cycle by
// dispatch. Actions are coroutines so that a request waiting on I/O holds no
// thread.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/context.hpp"

namespace web {

class Controller;
using Action = boost::asio::awaitable<void> (Controller::*)();

class Controller {
public:
    Controller() = default;
    Controller(const Controller&) = default;
    Controller& operator=(const Controller&) = default;
    virtual ~Controller() = default;

    // Binds the controller to the request and creates the request's data map when absent.
    void Init(Context& ctx, std::string_view controller_name, std::string_view action_name);
    virtual void Prepare() {}
    virtual void Finish() {}
    virtual void URLMapping() {}

    // Default actions: each gives the wrong-method answer (405 "Method Not Allowed\n").
    virtual boost::asio::awaitable<void> Get();
    virtual boost::asio::awaitable<void> Post();
    virtual boost::asio::awaitable<void> Delete();
    virtual boost::asio::awaitable<void> Put();
    virtual boost::asio::awaitable<void> Head();
    virtual boost::asio::awaitable<void> Patch();
    virtual boost::asio::awaitable<void> Options();

    // The controller's own operation of exactly this name; nullptr when it has none.
    virtual Action FindAction(std::string_view name) const;

    Context& ctx() const { return *ctx_; }
    std::string_view controller_name() const { return controller_name_; }
    std::string_view action_name() const { return action_name_; }

private:
    Context* ctx_ = nullptr;
    std::string_view controller_name_;
    std::string_view action_name_;
};

// What a route entry needs to make and run a fresh controller of a concrete type.
struct ControllerInfo {
    std::string_view type_name;
    const Controller* prototype = nullptr;  // lives for the whole process
    // Copies the prototype into a fresh controller of the concrete type and runs
    // the life cycle with `action` on it.
    boost::asio::awaitable<void> (*run)(const Controller& prototype, Context& ctx, std::string_view action) = nullptr;
};

// The life cycle on a fresh controller: init, prepare, URL mapping, the action
// when the response has not started, finish. It is split in three so that
// RunFresh awaits the action directly, one coroutine frame per request fewer.
//
// Init, Prepare and URLMapping; true when the action is to run (the response
// has not started).
bool BeginLifecycle(Controller& fresh, Context& ctx, std::string_view type_name, std::string_view action);
// The action to await: a method name runs that method's handler, anything
// else the action of that name.
boost::asio::awaitable<void> StartAction(Controller& fresh, std::string_view action);
// After the action (when it ran): the report of a missing view; then Finish.
void EndLifecycle(Controller& fresh, Context& ctx, std::string_view type_name, std::string_view action, bool ran);

template <class T>
boost::asio::awaitable<void> RunFresh(const Controller& prototype, Context& ctx, std::string_view action) {
    T fresh(static_cast<const T&>(prototype));
    const bool ran = BeginLifecycle(fresh, ctx, T::kTypeName, action);
    if (ran) co_await StartAction(fresh, action);
    EndLifecycle(fresh, ctx, T::kTypeName, action, ran);
}

// `prototype` must outlive the process's serving (a static or a never-freed object).
template <class T>
ControllerInfo MakeControllerInfo(const T& prototype) {
    return ControllerInfo{T::kTypeName, &prototype, &RunFresh<T>};
}

}  // namespace web
