// The boundary between the interpreter and native code.
//
// Inside the extension, failures travel as C++ exceptions: `PythonError` when a C API call
// failed and left its Python exception set (see `require`), `korvo::Stop` when the core or the
// bindings stopped the call, and whatever the standard library throws. `Entry<body>::call`
// wraps every function the interpreter calls: it catches all of them, sets the matching Python
// exception and returns the C API's error value, so no C++ exception ever crosses into CPython.
// Where a failed conversion is reported in words of the binding's own, `clear_ordinary_error`
// makes way for them, never for an interrupt, an exhausted memory or an exhausted stack.
// `korvo::StackExhausted` (a formula nested deeper than the calling thread's stack can hold)
// becomes RecursionError with `stack_exhausted_message`, as the interpreter's own modules
// report a depth they cannot hold.
//
// A stop is written to standard error ("thread 'ThreadId(1)' stopped at file:line:col:" and
// then the message on a line of its own) and raised as the process-wide stop exception, a
// direct subclass of BaseException whose args are exactly (message,).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/ref.hpp"
#include "korvo/stack_guard.hpp"
#include "korvo/stop.hpp"

namespace korvo_python {

inline constexpr const char* stack_exhausted_message =
    "Formula is nested too deeply for the stack of this thread";

// Thrown after a C API call failed; the Python exception is already set.
struct PythonError {};

// Turns the C API's failure results (null, -1) into a throw.
inline PyObject* require(PyObject* result) {
  if (result == nullptr) throw PythonError{};
  return result;
}
inline int require(int result) {
  if (result < 0) throw PythonError{};
  return result;
}
// Takes over a new reference returned by the C API, throwing when it is null.
inline Ref checked(PyObject* new_reference) { return Ref::steal(require(new_reference)); }

// Sets `type` with a UTF-8 message and throws.
[[noreturn]] void raise(PyObject* type, const char* message);

// Clears the pending error so that the caller can report the failure in words of its own, but
// only an ordinary failure: an Exception other than MemoryError and RecursionError. Anything
// else (KeyboardInterrupt, SystemExit, MemoryError, RecursionError, any class not derived from
// Exception) stays set and is thrown on.
void clear_ordinary_error();

// The stop exception class, created on first use and kept for the life of the process.
// Returns null with the Python error set if it cannot be created.
PyObject* stop_exception_type() noexcept;

// Writes the stop report to standard error and sets the stop exception.
void set_stop_error(const korvo::Stop& stop) noexcept;

// Sets the Python error for the C++ exception being handled. Call only inside a catch block.
void set_error_from_current_exception() noexcept;

// Runs `body` and returns its result, or `error_value` with the Python error set.
template <class Result, class Body>
Result boundary(Result error_value, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return error_value;
  }
}

// The C entry point for a body `Ref body(Args...)`: `&Entry<body>::call` has the signature the
// interpreter expects and returns a new reference or null.
template <auto Body>
struct Entry;

template <class... Args, Ref (*Body)(Args...)>
struct Entry<Body> {
  static PyObject* call(Args... args) noexcept {
    try {
      return Body(args...).release();
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }
};

// Function pointers of any C signature, as the method tables and slots store them.
template <class Function>
PyCFunction as_cfunction(Function* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}
template <class Function>
void* as_slot(Function* function) noexcept {
  return reinterpret_cast<void*>(function);
}

}  // namespace korvo_python
