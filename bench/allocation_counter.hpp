// Counts the global allocations of a benchmark executable (single-threaded benchmarks only), and,
// where KORVO_BENCH_COUNT_BYTES is defined before it, the bytes they hold: live now and the most
// live at once since the last `reset_peak_bytes`. Include it in exactly one file of the
// executable: it replaces the global operator new and delete. The bytes cost two queries of the
// allocator per allocation, which an executable that only counts does not pay in its figures.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::size_t allocation_count = 0;
#if defined(KORVO_BENCH_COUNT_BYTES)
// Usable sizes as the allocator reports them, so that a block counts what it really holds.
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

// From here on, the peak counts from what is live now.
[[maybe_unused]] void reset_peak_bytes() { peak_bytes = live_bytes; }
#endif
}  // namespace

// Kept out of line so that GCC does not pair an inlined malloc with a delete call site.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
#if defined(KORVO_BENCH_COUNT_BYTES)
    live_bytes += malloc_usable_size(p);
    peak_bytes = std::max(peak_bytes, live_bytes);
#endif
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
#if defined(KORVO_BENCH_COUNT_BYTES)
  if (p != nullptr) live_bytes -= malloc_usable_size(p);
#endif
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
