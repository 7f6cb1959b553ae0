// Test support: unit tests use this to put the process-wide configuration
// back to its start-up state between cases. Never called by the service.
#pragma once

namespace settings {

// Empty current store, default framework settings, no after-load hook.
void ResetForTest();

}  // namespace settings
