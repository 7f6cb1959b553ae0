/*
 * Holds the process-wide list of filters as bare pointers and walks it, in the order of the
 * UseFilter calls, at dispatch's two places. The first filter that answers ends the walk, so those
 * behind it don't see the request at that place.
 */
#include "web/filter.hpp"

namespace web {
namespace {

// Written at start-up only; never freed, as requests may read it while the
// process ends.
std::vector<const Filter*>& g_filters = *new std::vector<const Filter*>();

}  // namespace

// With nothing overridden, a filter concerns each route but answers nothing.
bool Filter::BeforeStatic(Context&) const { return false; }
bool Filter::Concerns(const RouteEntry&, std::string_view) const { return true; }
FilterOutcome Filter::OnRoute(Context&) const { return FilterOutcome::Pass(); }

void UseFilter(const Filter& filter) { g_filters.push_back(&filter); }
void ClearFilters() { g_filters.clear(); }
const std::vector<const Filter*>& Filters() { return g_filters; }

bool RunFiltersBeforeStatic(Context& ctx) {
    for (const Filter* filter : g_filters) {
        if (filter->BeforeStatic(ctx)) return true;
    }
    return false;
}

FilterOutcome RunFiltersOnRoute(Context& ctx, const RouteEntry& entry, std::string_view action) {
    for (const Filter* filter : g_filters) {
        if (!filter->Concerns(entry, action)) continue;
        FilterOutcome outcome = filter->OnRoute(ctx);
        if (outcome.answered) return outcome;
    }
    return FilterOutcome::Pass();
}

}  // namespace web
