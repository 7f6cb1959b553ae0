#include "tests/support/alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
// Per thread, so that what a background thread allocates never counts against
// the code a test runs on its own thread.
thread_local std::size_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace testsupport {

std::size_t ThreadAllocations() { return t_allocations; }

}  // namespace testsupport
