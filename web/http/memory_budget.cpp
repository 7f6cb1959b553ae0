#include "web/http/memory_budget.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace web {

namespace {

using namespace std::chrono_literals;

std::atomic<std::size_t> g_limit{kDefaultRequestMemoryBudget};
std::atomic<std::size_t> g_in_use{0};
// The most held since freed memory was last returned.
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_trims{0};

// Returning memory is worth it after the budget in use fell by at least this
// much, to a quarter of its peak or less: ordinary traffic never gets there.
constexpr std::size_t kTrimWorth = std::size_t{8} << 20;
// Thousands of connections that end together release their shares over a
// few milliseconds; one trim after they settle returns it all.
constexpr auto kSettle = 200ms;
// malloc_trim locks each arena while it walks it, so allocations on the I/O
// threads may wait for it: never more often than this.
constexpr auto kTrimGap = 1s;

class Trimmer {
public:
    ~Trimmer() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void Request() {
        {
            const std::lock_guard lock(mutex_);
            pending_ = true;
            // Started on first need: a process that never sees such a burst
            // never has the thread.
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_ || stop_; });
            if (wake_.wait_for(lock, kSettle, [this] { return stop_; })) return;
            pending_ = false;
            lock.unlock();
            ::malloc_trim(0);
            g_trims.fetch_add(1, std::memory_order_relaxed);
            lock.lock();
            if (wake_.wait_for(lock, kTrimGap, [this] { return stop_; })) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

Trimmer& trimmer() {
    static Trimmer instance;
    return instance;
}

void raisePeak(std::size_t in_use) {
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (in_use > peak && !g_peak.compare_exchange_weak(peak, in_use, std::memory_order_relaxed)) {
    }
}

void maybeTrim(std::size_t in_use) {
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    if (peak < kTrimWorth || in_use > peak / 4) return;
    // Only the release that resets the peak asks; the others see a small one.
    if (g_peak.compare_exchange_strong(peak, in_use, std::memory_order_relaxed)) trimmer().Request();
}

}  // namespace

void SetRequestMemoryBudget(std::size_t bytes) { g_limit.store(bytes, std::memory_order_relaxed); }

std::size_t RequestMemoryBudget() { return g_limit.load(std::memory_order_relaxed); }

std::size_t RequestMemoryInUse() { return g_in_use.load(std::memory_order_relaxed); }

std::size_t MemoryTrims() { return g_trims.load(std::memory_order_relaxed); }

bool MemoryShare::Grow(std::size_t bytes) {
    if (bytes == 0) return true;
    const std::size_t limit = g_limit.load(std::memory_order_relaxed);
    std::size_t in_use = g_in_use.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || in_use > limit - bytes) return false;
    } while (!g_in_use.compare_exchange_weak(in_use, in_use + bytes, std::memory_order_relaxed));
    held_ += bytes;
    raisePeak(in_use + bytes);
    return true;
}

void MemoryShare::Release() {
    if (held_ == 0) return;
    const std::size_t before = g_in_use.fetch_sub(held_, std::memory_order_relaxed);
    const std::size_t after = before - held_;
    held_ = 0;
    maybeTrim(after);
}

}  // namespace web
