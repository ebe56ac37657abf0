/*
 * Replaces the global operator new and delete with malloc-based ones that bump a per-thread
 * counter, so a test reads the count before and after a call and compares.
 */
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t allocation_count = 0;
}

namespace velorin::testing {
std::size_t allocations_on_this_thread() { return allocation_count; }
}  // namespace velorin::testing

void* operator new(std::size_t size) {
  ++allocation_count;
  // malloc(0) may return null, which would look like a failure.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  ++allocation_count;
  const std::size_t align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment: 100 bytes at 64 become 128.
  if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
