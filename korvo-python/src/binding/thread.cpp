#include "binding/thread.hpp"

#include <string>

#include "korvo/stop.hpp"

namespace korvo_python {

namespace detail {

ThreadId next_thread_id() noexcept {
  // Every caller holds the interpreter lock, which serialises the counter.
  static std::uint64_t last = 0;
  return ThreadId{++last};
}

void stop_sent_to_another_thread(std::string_view type_name, ThreadId current, ThreadId owner) {
  std::string message = "assertion `left == right` failed: ";
  message += type_name;
  message += " is unsendable, but sent to another thread\n  left: ";
  write_thread_id(message, current);
  message += "\n right: ";
  write_thread_id(message, owner);
  korvo::stop(std::move(message));
}

}  // namespace detail

void write_thread_id(std::string& out, ThreadId id) {
  out += "ThreadId(";
  out += std::to_string(id.value);
  out += ')';
}

void report_unsendable_drop(std::string_view type_name, PyTypeObject* type) noexcept {
  PyObject *saved_type, *saved_value, *saved_traceback;
  PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
  try {
    std::string message(type_name);
    message += " is unsendable, but is being dropped on another thread";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
  } catch (...) {
    PyErr_NoMemory();
  }
  // The type, not the dying object, is named as the context: the object must not be revived
  // by the hook holding a reference to it.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  PyErr_Restore(saved_type, saved_value, saved_traceback);
}

}  // namespace korvo_python
