// The administration server: a listener of its own (AdminAddr, AdminPort),
// never the main port, answering three plain-text paths for operators:
//   GET /healthz  200 "ok" while the process serves; Redis is not asked.
//   GET /readyz   200 "ok" when a PING to the configured Redis answers within
//                 one second on a connection of its own (never a pool slot),
//                 else 503 with the failure's text. Probes that arrive while
//                 a PING is in flight wait for its outcome instead of sending
//                 their own.
//   GET /metrics  the figures in the Prometheus text format, version 0.0.4.
// Anything else is 404. No answer shows a configuration value or a secret.
#pragma once

#include <string>

#include "web/context.hpp"

namespace admin {

// Hands the web layer's run operation the server's start and stop.
void Install();

// The /metrics text, as served.
std::string MetricsText();

}  // namespace admin
