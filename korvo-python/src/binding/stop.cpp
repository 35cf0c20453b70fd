/*
 * Turns native failures into Python errors. A thrown PythonError means the interpreter's error is
 * already set, and raise and clear_ordinary_error keep that rule. set_stop_error writes a
 * korvo::Stop report to stderr and raises the lazily made StopException.
 * set_error_from_current_exception maps the C++ exception in flight onto the matching Python
 * error.
 */
#include "binding/stop.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "binding/thread.hpp"

namespace korvo_python {

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}

void clear_ordinary_error() {
  // MemoryError, RecursionError and anything not derived from Exception, such as
  // KeyboardInterrupt, stay pending and propagate through the throw.
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
      PyErr_ExceptionMatches(PyExc_RecursionError)) {
    throw PythonError{};
  }
  PyErr_Clear();
}

PyObject* stop_exception_type() noexcept {
  // Never released: the class outlives every module object, as the stop convention requires.
  static PyObject* type = nullptr;
  // If creation fails, null comes back with that error set, and the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "korvo_python.StopException",
        "Raised when a call stops on a broken invariant or an arithmetic limit.\n\n"
        "It derives from BaseException, so `except Exception` does not catch it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {

void write_stop_report(const korvo::Stop& stop) noexcept {
  try {
    std::string report = "thread '";
    write_thread_id(report, current_thread_id());
    report += "' stopped at ";
    report += stop.where.file_name();
    report += ':';
    report += std::to_string(stop.where.line());
    report += ':';
    report += std::to_string(stop.where.column());
    report += ":\n";
    report += stop.message;
    report += '\n';
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory while composing the report: the exception itself still carries the message.
  }
}

}  // namespace

void set_stop_error(const korvo::Stop& stop) noexcept {
  // A stop replaces whatever error the stopped call may have left pending.
  PyErr_Clear();
  write_stop_report(stop);
  PyObject* type = stop_exception_type();
  if (type == nullptr) return;
  // "replace" turns bytes that are not valid UTF-8 into U+FFFD, so only a memory failure stops the
  // decode.
  PyObject* message = PyUnicode_DecodeUTF8(stop.message.data(),
                                           static_cast<Py_ssize_t>(stop.message.size()), "replace");
  if (message == nullptr) return;
  // A str value becomes the single argument: args == (message,).
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void set_error_from_current_exception() noexcept {
  try {
    // Must run inside a catch handler: the bare rethrow recovers the exception being handled.
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "native call failed without setting an exception");
    }
  } catch (const korvo::Stop& stop) {
    set_stop_error(stop);
  } catch (const korvo::StackExhausted&) {
    PyErr_SetString(PyExc_RecursionError, stack_exhausted_message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown native exception");
  }
}

}  // namespace korvo_python
