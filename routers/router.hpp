// The service's route table and its not-found handler, registered once at
// start-up. A mapping error stops the process with its text on standard error.
#pragma once

namespace routers {

void Init();

}  // namespace routers
