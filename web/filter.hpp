// Request filters: steps dispatch runs around the action, in the order of one
// process-wide list made at start-up (routers/router.cpp). A filter is asked
// at two places of dispatch's fixed order: before static files (after the
// method check), where it sees every request and may answer it (a CORS
// preflight); and after the route is found, before the action, only for the
// routes and actions it says it concerns, where it may decorate the answer
// (CORS headers) or answer the request itself and stop it (400, 429, or an
// answer that needs waiting, awaited in place of the action). A filter that
// has nothing to do with the settings given is left out of the list, so an
// empty list costs a request nothing: no allocation, no coroutine frame.
// The list and the filters are read-only once serving starts; filters are
// shared by every I/O thread and keep no per-request state of their own.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web/context.hpp"

namespace web {

struct RouteEntry;  // web/router.hpp

// What a routed request does after a filter.
struct FilterOutcome {
    bool answered = false;  // the filter answered: nothing after it runs, the action neither
    // When answering needs waiting (a store look-up): awaited in place of the action.
    std::optional<boost::asio::awaitable<void>> answering;

    static FilterOutcome Pass() { return {}; }
    static FilterOutcome Answered() { return {true, std::nullopt}; }
    static FilterOutcome AnswerBy(boost::asio::awaitable<void> run) { return {true, std::move(run)}; }
};

class Filter {
public:
    Filter() = default;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    virtual ~Filter() = default;

    // Before static files, for every request of an accepted method: true when
    // the filter answered, and nothing after it runs. The filter names the
    // request's figure route itself (ctx.output.metric_route).
    virtual bool BeforeStatic(Context& ctx) const;
    // Whether OnRoute runs for a request routed to `entry` for `action`. Asked
    // for every routed request: a comparison or two, nothing more.
    virtual bool Concerns(const RouteEntry& entry, std::string_view action) const;
    // After the route is found, before the action.
    virtual FilterOutcome OnRoute(Context& ctx) const;
};

// Appends `filter` to the process's list; start-up only, before serving.
// The filter must live as long as the process.
void UseFilter(const Filter& filter);
// Empties the list; start-up and tests only.
void ClearFilters();
const std::vector<const Filter*>& Filters();

// Dispatch's two places, over the list in order.
// True when a filter answered before static files.
bool RunFiltersBeforeStatic(Context& ctx);
// The first outcome that answers, else Pass.
FilterOutcome RunFiltersOnRoute(Context& ctx, const RouteEntry& entry, std::string_view action);

}  // namespace web
