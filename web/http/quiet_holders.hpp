// Connections that hold bytes of the request memory budget while they wait
// for their client. When the budget runs short, the ones whose clients have
// been silent longest are closed first: a client that sends nothing should
// not keep memory from one that is sending.
//
// An eviction is decided here, under the list's lock, on whatever thread
// ran short, and carried out later on the connection's own thread. The
// client may speak in between; each Hold and Drop starts a new turn of the
// holder, and an eviction decided in an earlier turn is stale on arrival
// (StillTurn), so it never cuts a request that was read after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // returns at once. `turn` is the holder's turn when it was decided.
    virtual void Evict(std::uint64_t turn) = 0;

    // On the thread that calls Hold and Drop for this holder: whether it is
    // still in `turn`, so that an eviction decided then may be carried out.
    bool StillTurn(std::uint64_t turn) const { return turn_.load(std::memory_order_relaxed) == turn; }

private:
    friend class QuietHolders;
    QuietHolder* prev_ = nullptr;
    QuietHolder* next_ = nullptr;
    bool listed_ = false;
    std::chrono::steady_clock::time_point active_at_;
    std::size_t bytes_ = 0;
    // Moved on by every Hold and Drop, under the list's lock, by the
    // holder's own thread; read without the lock on that thread only.
    std::atomic<std::uint64_t> turn_{0};
};

// For tests: when set, an eviction's carrying out is handed to it rather
// than started at once, so that a test can make the client speak between the
// decision and the close. Set between requests, never while serving.
using EvictionCarrier = void (*)(std::function<void()> carry_out);
void SetEvictionCarrierForTests(EvictionCarrier carrier);
// The carrier set, or null (one relaxed load).
EvictionCarrier EvictionCarrierForTests();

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
