/*
 * Decides whether a client's request may pass now or how long it must wait. A list ordered by last
 * sighting holds each client's state, and a hash index finds it. One lock covers both, so they
 * change together.
 */
#include "web/rate_limit.hpp"

#include <algorithm>

namespace web {
namespace {

// Made once at start-up, never deleted: request threads use it until the end.
LocalRateLimiter* g_limiter = nullptr;

}  // namespace

LocalRateLimiter& InstallProcessLimiter(RateLimit limit) {
    g_limiter = new LocalRateLimiter(limit);
    return *g_limiter;
}

const LocalRateLimiter* ProcessLimiter() { return g_limiter; }

LocalRateLimiter::LocalRateLimiter(RateLimit limit, std::size_t max_clients, Now now)
    : limit_(limit), max_clients_(std::max<std::size_t>(max_clients, 1)), now_(now) {}

LocalRateLimiter::Decision LocalRateLimiter::Take(std::string_view client) {
    const Clock::time_point now = now_();
    const std::lock_guard<std::mutex> hold(lock_);
    auto found = index_.find(client);
    if (found == index_.end()) {
        if (recent_.size() >= max_clients_) {
            // The index key views the string in this list node, so it must go before the node
            // does.
            index_.erase(recent_.back().key);
            recent_.pop_back();
        }
        recent_.push_front(Client{std::string(client), now});
        found = index_.emplace(recent_.front().key, recent_.begin()).first;
    } else {
        recent_.splice(recent_.begin(), recent_, found->second);
    }
    Client& state = *found->second;
    // Idle time earns no credit beyond the burst.
    const Clock::time_point next = std::max(state.next, now);
    // At 60 per minute with burst 3, the fourth request at time 0 finds next at 3s, less 2s
    // tolerance: refused, retry after 1s.
    const Clock::time_point allowed_from = next - limit_.tolerance();
    if (now < allowed_from) return Decision{false, allowed_from - now};
    state.next = next + limit_.interval();
    return Decision{};
}

std::size_t LocalRateLimiter::tracked() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return recent_.size();
}

}  // namespace web
