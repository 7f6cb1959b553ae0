/*
 * Keeps a small table of armed faults and two counters for each site. InjectedFault reaches
 * TakeInjectedFault only while g_faults_armed is set; there the operation draws the next number at
 * its site, which is compared with the site's slots, and a match hands back the stored error.
 * ArmFault fills a slot and then raises the flag; DisarmFaults lowers the flag and then empties
 * the table.
 */
#include "base/fault_injection.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace base {

std::atomic<bool> g_faults_armed{false};

namespace {

constexpr std::size_t kFaultsPerSite = 4;

// One armed fault. `nth` is published last (release) and cleared first, so a
// reader that sees it non-zero also sees the error it goes with.
struct ArmedFault {
    std::atomic<std::uint64_t> nth{0};  // 0: free
    std::atomic<int> value{0};
    std::atomic<const boost::system::error_category*> category{nullptr};
};

struct SiteState {
    std::atomic<std::uint64_t> operations{0};
    std::atomic<std::uint64_t> injected{0};
    std::array<ArmedFault, kFaultsPerSite> faults;
};

std::array<SiteState, kFaultSiteCount> g_sites;

// The enumerator's value is the index, so kFaultSiteCount must grow with FaultSite or a new site
// would index past the array.
SiteState& stateOf(FaultSite site) { return g_sites[static_cast<std::size_t>(site)]; }

}  // namespace

void ArmFault(FaultSite site, std::uint64_t nth, boost::system::error_code error) {
    // Zero marks a free slot and operations are numbered from 1, so a fault for 0 could neither be
    // kept nor fire.
    if (nth == 0) return;
    for (ArmedFault& fault : stateOf(site).faults) {
        if (fault.nth.load(std::memory_order_acquire) != 0) continue;
        fault.value.store(error.value(), std::memory_order_relaxed);
        fault.category.store(&error.category(), std::memory_order_relaxed);
        fault.nth.store(nth, std::memory_order_release);
        // A later arming does not restart the count: with 7 operations already counted, a fault
        // armed at 5 does not fire.
        g_faults_armed.store(true, std::memory_order_release);
        return;
    }
    std::fprintf(stderr, "ArmFault: site %zu already holds %zu armed faults\n", static_cast<std::size_t>(site),
                 stateOf(site).faults.size());
    std::abort();
}

void DisarmFaults() {
    g_faults_armed.store(false, std::memory_order_release);
    for (SiteState& state : g_sites) {
        for (ArmedFault& fault : state.faults) fault.nth.store(0, std::memory_order_release);
        state.operations.store(0, std::memory_order_relaxed);
        state.injected.store(0, std::memory_order_relaxed);
    }
}

std::uint64_t FaultOperations(FaultSite site) { return stateOf(site).operations.load(std::memory_order_acquire); }

std::uint64_t FaultsInjected(FaultSite site) { return stateOf(site).injected.load(std::memory_order_acquire); }

bool TakeInjectedFault(FaultSite site, boost::system::error_code& error) {
    SiteState& state = stateOf(site);
    // Each operation draws its own number, so a fault fires exactly once
    // however many threads race here.
    const std::uint64_t number = state.operations.fetch_add(1, std::memory_order_acq_rel) + 1;
    // A fired fault keeps its slot until DisarmFaults, so it still counts towards the site's four.
    for (const ArmedFault& fault : state.faults) {
        if (fault.nth.load(std::memory_order_acquire) != number) continue;
        error.assign(fault.value.load(std::memory_order_relaxed), *fault.category.load(std::memory_order_relaxed));
        state.injected.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }
    return false;
}

}  // namespace base
