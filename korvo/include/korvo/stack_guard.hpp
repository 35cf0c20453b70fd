// Stack room: how recursive operations refuse a depth that the calling thread's stack cannot
// hold, instead of overflowing it.
//
// Every recursive walk over a formula or an operator tree (parsing, printing, copying,
// building) calls `stack_guard::ensure` once per level; where less than `stack_guard::reserve`
// bytes of the thread's stack are left below the caller, it throws `StackExhausted` and the
// walk unwinds. Walks that run for every input sample (an operator tree's update and reset)
// are not checked per level: the monitor checks once per call that the room their depth needs
// is there (`stack_guard::has_room`), before anything changes.
//
// The bounds of a thread's stack are read once per thread (pthread_getattr_np) and kept in
// thread-local storage; a check is then a comparison of the stack position with them. On a
// stack whose bounds cannot be read (another platform) or that is not the thread's own (a
// coroutine on a stack of its own) nothing is refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvo {

// The calling thread's stack cannot hold the operation. Like `Stop` it is not derived from
// std::exception, so that no generic handler swallows it; the Python bindings raise
// RecursionError for it. The operation that throws it has changed nothing a caller can see,
// but for the part of a text that a printer had appended to the caller's string.
struct StackExhausted {};

namespace stack_guard {

// Whether this build's frames are the large ones of AddressSanitizer or of an unoptimised
// build, for which the frame bounds below and elsewhere are larger.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
inline constexpr bool large_frames = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool large_frames = true;
#else
inline constexpr bool large_frames = false;
#endif
#else
inline constexpr bool large_frames = false;
#endif

// Bytes that every check keeps free below the caller: enough for the work between two checks
// (one level's frames and the calls a level makes that do not recurse: allocation, number
// formatting, interning, the monitor's own frames above the tree) and for throwing
// StackExhausted itself.
inline constexpr std::size_t reserve = (large_frames ? 48 : 16) * 1024;

namespace detail {
// The lowest stack address a check accepts on this thread: the stack's low end plus the
// reserve. Above every user-space address until the bounds have been read (2^63, or the largest
// address where addresses have fewer than 64 bits), so that the first check on a thread takes
// the slow path; 0 for a stack whose bounds are unknown.
//
// Initial-exec: a check reads it with one instruction relative to the thread pointer, also from
// the Python extension, where the general model would call __tls_get_addr at every check; the
// cost is a word of the static TLS that the C library keeps for modules loaded later.
#if defined(__GNUC__) && defined(__ELF__)
#define KORVO_STACK_FLOOR_TLS [[gnu::tls_model("initial-exec")]]
#else
#define KORVO_STACK_FLOOR_TLS
#endif
KORVO_STACK_FLOOR_TLS extern constinit thread_local std::uintptr_t floor;
// Reads the bounds when they have not been read yet and decides from them.
[[gnu::noinline]] bool has_room_slow(std::uintptr_t position, std::size_t bytes) noexcept;
}  // namespace detail

// The caller's position on its stack: the stack pointer where it can be read directly (so that
// the caller needs no frame pointer), else the caller's frame.
[[gnu::always_inline]] inline std::uintptr_t position() noexcept {
  std::uintptr_t here;
#if defined(__x86_64__)
  asm("mov %%rsp, %0" : "=r"(here));
#elif defined(__aarch64__)
  asm("mov %0, sp" : "=r"(here));
#else
  here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
  return here;
}

// The fast half of `has_room`, without a call: true only when `bytes` more than the reserve
// are certainly free below the caller; false also before the thread's bounds are read and on a
// stack that is not the thread's own, where `has_room` decides.
[[gnu::always_inline]] inline bool certainly_has_room(std::size_t bytes) noexcept {
  const std::uintptr_t here = position();
  const std::uintptr_t floor = detail::floor;
  if constexpr (sizeof(std::uintptr_t) == 8) {
    // User-space addresses lie below 2^63, the unread floor at 2^63: one signed comparison
    // refuses a position below the floor and every position before the bounds are read.
    return static_cast<std::intptr_t>(here - floor) >= static_cast<std::intptr_t>(bytes);
  } else {
    return here > floor && here - floor >= bytes;
  }
}

// Whether `bytes` more than the reserve are free on the stack below the caller.
[[gnu::always_inline]] inline bool has_room(std::size_t bytes) noexcept {
  if (certainly_has_room(bytes)) [[likely]]
    return true;
  return detail::has_room_slow(position(), bytes);
}

// Throws StackExhausted.
[[noreturn]] void exhausted();

// Throws StackExhausted unless `bytes` more than the reserve are free below the caller.
[[gnu::always_inline]] inline void ensure(std::size_t bytes = 0) {
  if (!has_room(bytes)) [[unlikely]]
    exhausted();
}

// The bounds of the calling thread's stack, [low, high), as far as they are known (both 0
// when not). For tests and diagnostics.
struct Bounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};
Bounds bounds() noexcept;

}  // namespace stack_guard

}  // namespace korvo
