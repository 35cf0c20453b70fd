#include "korvo/large_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvo {

void prefer_large_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < large_page_buffer_bytes) return;
  // Only whole large pages can be backed by one; the advice covers those inside the buffer.
  constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + large_page - 1) & ~(large_page - 1);
  const std::uintptr_t last = (start + bytes) & ~(large_page - 1);
  if (first >= last) return;
  // Advice only: where it is refused, the buffer keeps small pages.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace korvo
