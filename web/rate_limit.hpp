// A per-client rate limit held in this process's memory: the generic cell
// rate algorithm (GCRA). Each client has one time, the theoretical arrival
// time of its next request; a request is allowed when it comes no earlier
// than that time less the burst tolerance, and then pushes the time on by
// one interval. One number per client, no timers, exact for any rate.
// Safe for concurrent use (one lock, held for a lookup).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

struct RateLimit {
    std::int64_t per_minute = 0;  // requests per minute per client; > 0
    std::int64_t burst = 1;       // how many may come at once; >= 1
    // The time between requests at the steady rate, and how far ahead of it
    // a burst may run.
    std::chrono::nanoseconds interval() const { return std::chrono::nanoseconds(std::chrono::minutes(1)) / per_minute; }
    std::chrono::nanoseconds tolerance() const { return interval() * (burst - 1); }
};

class LocalRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();
    // Clients beyond this many are forgotten, the least recently seen first;
    // a forgotten client starts again with a full burst.
    static constexpr std::size_t kDefaultMaxClients = 100000;

    explicit LocalRateLimiter(RateLimit limit, std::size_t max_clients = kDefaultMaxClients, Now now = &Clock::now);

    struct Decision {
        bool allowed = true;
        std::chrono::nanoseconds retry_after{0};  // when refused: until the next request is allowed
    };
    // Takes one request for `client`. A refusal changes nothing, so a
    // refused request costs the client nothing (and a dry run, which lets it
    // through anyway, counts it as the limit would have).
    Decision Take(std::string_view client);

    std::size_t tracked() const;

private:
    struct Client {
        std::string key;
        Clock::time_point next;  // theoretical arrival time
    };

    RateLimit limit_;
    std::size_t max_clients_;
    Now now_;
    mutable std::mutex lock_;
    std::list<Client> recent_;  // most recently seen first
    std::unordered_map<std::string_view, std::list<Client>::iterator> index_;  // views into recent_'s keys
};

// The process's own limiter, made once at start-up when a limit is set;
// nullptr otherwise. Read by the administration figures.
LocalRateLimiter& InstallProcessLimiter(RateLimit limit);
const LocalRateLimiter* ProcessLimiter();

}  // namespace web
