// Counts heap allocations made by the calling thread, so that tests can
// require a hot path to allocate nothing. The replaceable global operator new
// is defined once, in allocation_counter.cpp.
#pragma once

#include <cstddef>

namespace velorin::testing {

std::size_t allocations_on_this_thread();

}  // namespace velorin::testing
