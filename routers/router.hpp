// The service's route table, its not-found handler and the list of request
// filters dispatch runs around the actions (web/filter.hpp), registered once
// at start-up, after the contribution settings (controllers::InitContributions).
// A mapping error stops the process with its text on standard error.
#pragma once

namespace routers {

// The routes, the not-found handler, then InitFilters.
void Init();
// The filter list alone, made anew from the settings; part of Init.
void InitFilters();

}  // namespace routers
