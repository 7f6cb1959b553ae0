// Failures injected at chosen socket operations, so that tests can walk every
// error path of the HTTP connection loop and of the Redis round trip: "fail
// the Nth read" is armed, the code about to read asks InjectedFault, and an
// injected fault stands in for what the real operation would have returned.
//
// Arming is for tests only; the service never arms anything, and then each
// check is one relaxed load of a process-wide flag. Operations are counted per
// site across the whole process while anything is armed; every function here
// is safe from any thread. Arm and disarm between requests, not during one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/system/error_code.hpp>

namespace base {

// Where a fault can be injected; each site counts its own operations.
enum class FaultSite : std::uint8_t {
    kHttpRead,    // every read on an HTTP connection
    kHttpWrite,   // every write on an HTTP connection: the immediate attempt and the wait for room
    kRedisDial,   // the connect of a new Redis connection
    kRedisWrite,  // a command's write: the immediate attempt and the wait for room
    kRedisRead,   // every read of a reply
};
inline constexpr std::size_t kFaultSiteCount = 5;

// Makes the `nth` operation (counted from 1) at `site` after arming fail with
// `error`, as the operation itself would fail. A write that is told
// would_block sends nothing and goes on to wait for room, which is the next
// operation; eof on a read is the peer closing. Several faults may be armed,
// up to four per site, each at its own count; counting starts at the first
// arming after DisarmFaults. A fifth at one site stops the process with a
// line on standard error: a test that counted on it would otherwise pass
// without its fault.
void ArmFault(FaultSite site, std::uint64_t nth, boost::system::error_code error);

// Removes every armed fault and resets the counts and hits to zero.
void DisarmFaults();

// Operations checked at `site` since arming.
std::uint64_t FaultOperations(FaultSite site);

// Armed faults at `site` that were injected since arming.
std::uint64_t FaultsInjected(FaultSite site);

// Set while anything is armed; read with no ordering on the hot path, since
// arming happens-before the requests a test then makes.
extern std::atomic<bool> g_faults_armed;

// The counting behind InjectedFault, once something is armed.
bool TakeInjectedFault(FaultSite site, boost::system::error_code& error);

// Called right before a real socket operation at `site`: true when this
// operation is to fail, with `error` set; the caller then skips the
// operation and takes its error path with `error` as the result.
inline bool InjectedFault(FaultSite site, boost::system::error_code& error) {
    if (!g_faults_armed.load(std::memory_order_relaxed)) [[likely]] return false;
    return TakeInjectedFault(site, error);
}

}  // namespace base
