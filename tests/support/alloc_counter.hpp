// Counts the calls to operator new made on the calling thread. Linking this
// replaces the global allocation functions for the whole test binary, so an
// allocation-free claim gets a binary of its own.
#pragma once

#include <cstddef>

namespace testsupport {

std::size_t ThreadAllocations();

}  // namespace testsupport
