/*
 * Finds the current thread's stack bounds through pthread calls on Linux, FreeBSD and Apple
 * platforms, and caches them per thread in known. has_room_slow recomputes the thread-local floor
 * from those bounds and decides whether a position has the requested bytes above that floor. With
 * unknown bounds it sets floor to 0 and answers yes. exhausted() throws StackExhausted.
 */
#include "korvo/stack_guard.hpp"

#include <limits>

#if defined(__linux__) || defined(__FreeBSD__)
#include <pthread.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif
#define KORVO_STACK_BOUNDS_GETATTR 1
#elif defined(__APPLE__)
#include <pthread.h>
#define KORVO_STACK_BOUNDS_APPLE 1
#endif

namespace korvo::stack_guard {

namespace detail {
// has_room_slow overwrites this starting value on the thread that calls it.
KORVO_STACK_FLOOR_TLS constinit thread_local std::uintptr_t floor =
    sizeof(std::uintptr_t) == 8 ? std::uintptr_t{1} << (8 * sizeof(std::uintptr_t) - 1)
                                : std::numeric_limits<std::uintptr_t>::max();
}  // namespace detail

namespace {

struct Known {
  bool read = false;
  Bounds bounds;
};

constinit thread_local Known known;

Bounds read_bounds() noexcept {
  Bounds b;
#if defined(KORVO_STACK_BOUNDS_GETATTR)
  pthread_attr_t attr;
#if defined(__FreeBSD__)
  // FreeBSD fills an attribute object that must be initialised first, whereas pthread_getattr_np
  // initialises it itself.
  if (pthread_attr_init(&attr) != 0) return b;
  const int got = pthread_attr_get_np(pthread_self(), &attr);
#else
  const int got = pthread_getattr_np(pthread_self(), &attr);
#endif
  if (got == 0) {
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0 && address != nullptr && size > 0) {
      b.low = reinterpret_cast<std::uintptr_t>(address);
      b.high = b.low + size;
    }
    pthread_attr_destroy(&attr);
  }
#elif defined(KORVO_STACK_BOUNDS_APPLE)
  const pthread_t self = pthread_self();
  // On Apple the stack address is the high end, so the low end is found by subtracting the size.
  b.high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
  b.low = b.high - pthread_get_stacksize_np(self);
#endif
  return b;
}

}  // namespace

Bounds bounds() noexcept {
  if (!known.read) {
    known.bounds = read_bounds();
    known.read = true;
  }
  return known.bounds;
}

namespace detail {

bool has_room_slow(std::uintptr_t position, std::size_t bytes) noexcept {
  const Bounds b = bounds();
  // Unknown bounds: nothing can be judged, and nothing is refused.
  if (b.high == 0) {
    floor = 0;
    return true;
  }
  // For example, low 1000 and reserve 200 give floor 1200. Position 1500 then has 300 bytes of
  // room, so a request for 400 is refused.
  floor = b.low + reserve;
  // A position outside the thread's own stack is on a stack of which nothing is known.
  if (position < b.low || position >= b.high) return true;
  return position > floor && position - floor >= bytes;
}

}  // namespace detail

void exhausted() { throw StackExhausted{}; }

}  // namespace korvo::stack_guard
