// Thread identities and the binding of objects to their creating thread.
//
// Every thread that calls into the extension gets a positive integer on its first use,
// printed as "ThreadId(n)". Objects of thread-bound classes record the identifier of the thread
// that created them; `check_thread` stops any use from another thread, and releasing such an
// object elsewhere leaks its native value and reports the fact through the unraisable hook.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvo_python {

struct ThreadId {
  std::uint64_t value = 0;

  friend bool operator==(ThreadId, ThreadId) = default;
};

namespace detail {
ThreadId next_thread_id() noexcept;
}

// The calling thread's identifier; the first call on a thread assigns the next integer.
inline ThreadId current_thread_id() noexcept {
  thread_local ThreadId id{};
  if (id.value == 0) id = detail::next_thread_id();
  return id;
}

// Appends "ThreadId(n)".
void write_thread_id(std::string& out, ThreadId id);

namespace detail {
[[noreturn]] void stop_sent_to_another_thread(std::string_view type_name, ThreadId current,
                                              ThreadId owner);
}

// Stops the call unless the calling thread is `owner`. `type_name` names the class in the
// message ("korvo_python::PyVariables").
inline void check_thread(std::string_view type_name, ThreadId owner) {
  const ThreadId current = current_thread_id();
  if (current != owner) [[unlikely]] {
    detail::stop_sent_to_another_thread(type_name, current, owner);
  }
}

// Reports through the interpreter's unraisable hook that an object of `type` is being released
// on a thread other than its creator's. Keeps any exception that was pending.
void report_unsendable_drop(std::string_view type_name, PyTypeObject* type) noexcept;

}  // namespace korvo_python
