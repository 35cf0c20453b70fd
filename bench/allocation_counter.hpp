// Counts the global allocations of a benchmark executable (single-threaded benchmarks only).
// Include it in exactly one file of the executable: it replaces the global operator new and
// delete.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::size_t allocation_count = 0;
}  // namespace

// Kept out of line so that GCC does not pair an inlined malloc with a delete call site.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
