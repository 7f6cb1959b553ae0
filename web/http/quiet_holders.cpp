/*
 * Keeps an intrusive, doubly linked list of connections in order of last activity and picks those
 * to close when memory runs short. Hold appends at the back, so EvictQuiet can stop at the first
 * holder that was active recently enough. The list does not own its holders, so one must be off it
 * before it is destroyed.
 */
#include "web/http/quiet_holders.hpp"

namespace web {

namespace {
std::atomic<EvictionCarrier> g_eviction_carrier{nullptr};
}  // namespace

void SetEvictionCarrierForTests(EvictionCarrier carrier) { g_eviction_carrier.store(carrier); }
EvictionCarrier EvictionCarrierForTests() { return g_eviction_carrier.load(std::memory_order_relaxed); }

QuietHolders& QuietHolders::Process() {
    static QuietHolders instance;
    return instance;
}

void QuietHolders::unlink(QuietHolder& holder) {
    (holder.prev_ != nullptr ? holder.prev_->next_ : front_) = holder.next_;
    (holder.next_ != nullptr ? holder.next_->prev_ : back_) = holder.prev_;
    holder.prev_ = nullptr;
    holder.next_ = nullptr;
    holder.listed_ = false;
}

void QuietHolders::Hold(QuietHolder& holder, std::size_t bytes, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (holder.listed_) unlink(holder);
    holder.turn_.fetch_add(1, std::memory_order_relaxed);
    holder.active_at_ = now;
    holder.bytes_ = bytes;
    holder.prev_ = back_;
    (back_ != nullptr ? back_->next_ : front_) = &holder;
    back_ = &holder;
    holder.listed_ = true;
}

void QuietHolders::Drop(QuietHolder& holder) {
    const std::lock_guard lock(mutex_);
    // Also when an eviction took it off already: that eviction is now stale.
    holder.turn_.fetch_add(1, std::memory_order_relaxed);
    if (holder.listed_) unlink(holder);
}

std::size_t QuietHolders::EvictQuiet(std::size_t bytes, Clock::time_point quiet_since) {
    const std::lock_guard lock(mutex_);
    std::size_t evicted = 0;
    // The sum may overshoot: with 5000 bytes wanted and three quiet holders of 3000 each, two are
    // evicted and 6000 is returned.
    while (evicted < bytes && front_ != nullptr && front_->active_at_ < quiet_since) {
        QuietHolder& holder = *front_;
        // Unlinking resets the links, so the next round reads a new front_.
        unlink(holder);
        evicted += holder.bytes_;
        holder.Evict(holder.turn_.load(std::memory_order_relaxed));
    }
    return evicted;
}

}  // namespace web
