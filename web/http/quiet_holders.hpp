// Connections that hold bytes of the request memory budget while they wait
// for their client. When the budget runs short, the ones whose clients have
// been silent longest are closed first: a client that sends nothing should
// not keep memory from one that is sending.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace web {

class QuietHolders;

// One connection's place in the list. The list's lock guards every field.
class QuietHolder {
public:
    QuietHolder() = default;
    virtual ~QuietHolder() = default;
    QuietHolder(const QuietHolder&) = delete;
    QuietHolder& operator=(const QuietHolder&) = delete;

protected:
    // Called from any thread with the list's lock held, once the holder is
    // off the list: arranges the close on the connection's own thread and
    // returns at once.
    virtual void Evict() = 0;

private:
    friend class QuietHolders;
    QuietHolder* prev_ = nullptr;
    QuietHolder* next_ = nullptr;
    bool listed_ = false;
    std::chrono::steady_clock::time_point active_at_;
    std::size_t bytes_ = 0;
};

// Ordered by last activity, least recent first, so eviction reads from the front.
class QuietHolders {
public:
    using Clock = std::chrono::steady_clock;

    // The process's list, which every server's connections share as they share the budget.
    static QuietHolders& Process();

    QuietHolders() = default;
    QuietHolders(const QuietHolders&) = delete;
    QuietHolders& operator=(const QuietHolders&) = delete;

    // The holder, active at `now` and holding `bytes`, goes to the back (listed if it was not).
    void Hold(QuietHolder& holder, std::size_t bytes, Clock::time_point now);
    // Takes the holder off the list; nothing when it is not listed.
    void Drop(QuietHolder& holder);
    // Evicts holders last active before `quiet_since`, least recent first,
    // until they held at least `bytes` between them; returns what they held.
    std::size_t EvictQuiet(std::size_t bytes, Clock::time_point quiet_since);

private:
    void unlink(QuietHolder& holder);

    std::mutex mutex_;
    QuietHolder* front_ = nullptr;
    QuietHolder* back_ = nullptr;
};

}  // namespace web
