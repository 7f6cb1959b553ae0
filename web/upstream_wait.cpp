#include "web/upstream_wait.hpp"

namespace web {

namespace detail {
bool g_upstream_timing = false;
}  // namespace detail

void EnableUpstreamTiming() { detail::g_upstream_timing = true; }

}  // namespace web
