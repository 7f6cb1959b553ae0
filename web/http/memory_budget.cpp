#include "web/http/memory_budget.hpp"

#include <atomic>

namespace web {

namespace {

std::atomic<std::size_t> g_limit{kDefaultRequestMemoryBudget};
std::atomic<std::size_t> g_in_use{0};

}  // namespace

void SetRequestMemoryBudget(std::size_t bytes) { g_limit.store(bytes, std::memory_order_relaxed); }

std::size_t RequestMemoryBudget() { return g_limit.load(std::memory_order_relaxed); }

std::size_t RequestMemoryInUse() { return g_in_use.load(std::memory_order_relaxed); }

bool MemoryShare::Grow(std::size_t bytes) {
    if (bytes == 0) return true;
    const std::size_t limit = g_limit.load(std::memory_order_relaxed);
    std::size_t in_use = g_in_use.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || in_use > limit - bytes) return false;
    } while (!g_in_use.compare_exchange_weak(in_use, in_use + bytes, std::memory_order_relaxed));
    held_ += bytes;
    return true;
}

void MemoryShare::Release() {
    if (held_ == 0) return;
    g_in_use.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
}

}  // namespace web
