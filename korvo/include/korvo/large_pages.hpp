// Large pages for large buffers.
//
// Fresh memory costs the system one page fault per page the first time it is written; for a
// buffer of tens of megabytes (a batch of a million steps and its result) those faults are a
// good part of the cost of filling it. `prefer_large_pages` asks the system to back the whole
// large-page-aligned part of a buffer with large pages, so that it faults once per large page.
// The contents and the size of the buffer are not affected, and nothing is done where the
// system has no such advice.
#pragma once

#include <cstddef>

namespace korvo {

// Buffers below this size are left as they are: the advice would save them little.
inline constexpr std::size_t large_page_buffer_bytes = std::size_t{8} << 20;

// Advises large pages for [data, data + bytes) when `bytes` is at least
// `large_page_buffer_bytes`; best done before the buffer is first written.
void prefer_large_pages(const void* data, std::size_t bytes) noexcept;

}  // namespace korvo
