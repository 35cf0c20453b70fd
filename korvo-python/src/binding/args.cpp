/*
 * Binds a call's arguments onto a SignatureView's parameter slots and raises Python's own binding
 * TypeErrors. Both public binders follow the same path. They reject too many positional arguments,
 * copy the positional ones into `out` in order, and place each keyword through bind_keyword. They
 * then check that every required slot is filled. Each error is set on the interpreter before
 * PythonError is thrown, and `out` must be all null on entry because a filled slot counts as
 * already bound.
 */
#include "binding/args.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace korvo_python {
namespace detail {
namespace {

[[noreturn]] void raise_too_many_positional(const SignatureView& signature, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // With no optional parameters the count is exact: count 2 and 3 given yields "f takes 2
  // positional arguments but 3 were given"; otherwise it reads "from 1 to 2".
  if (signature.required == signature.count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 signature.callable, signature.count, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 signature.callable, signature.required, signature.count, given, verb);
  }
  throw PythonError{};
}

// The index of the parameter named `keyword`, or `signature.count` when none is.
std::size_t find_parameter(const SignatureView& signature, PyObject* keyword) {
  // A keyword that is not a str matches nothing and ends as an unexpected keyword argument.
  if (PyUnicode_Check(keyword)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (data == nullptr) {
      // A keyword without a UTF-8 form names no parameter.
      clear_ordinary_error();
      return signature.count;
    }
    const std::string_view text(data, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < signature.count; ++i) {
      // The whole keyword must equal the parameter name, compared as UTF-8 bytes.
      if (text == signature.names[i]) return i;
    }
  }
  return signature.count;
}

void bind_keyword(const SignatureView& signature, Py_ssize_t nargs, PyObject* keyword,
                  PyObject* value, PyObject** out) {
  const std::size_t index = find_parameter(signature, keyword);
  if (index == signature.count) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", signature.callable,
                 keyword);
    throw PythonError{};
  }
  // A slot below nargs was already filled positionally; a non-null slot at or above it was filled
  // by an earlier keyword.
  if (static_cast<Py_ssize_t>(index) < nargs || out[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", signature.callable,
                 signature.names[index]);
    throw PythonError{};
  }
  out[index] = value;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'.
void check_required(const SignatureView& signature, PyObject** out) {
  std::size_t missing = 0;
  // Only the leading `required` slots are checked; an optional slot left null means it was not
  // passed.
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (out[i] == nullptr) ++missing;
  }
  if (missing == 0) [[likely]] {
    return;
  }
  std::string message = signature.callable;
  message += " missing ";
  message += std::to_string(missing);
  message += missing == 1 ? " required positional argument: " : " required positional arguments: ";
  std::size_t listed = 0;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (out[i] != nullptr) continue;
    if (listed > 0) {
      if (missing > 2) message += ',';
      message += listed + 1 == missing ? " and " : " ";
    }
    message += '\'';
    message += signature.names[i];
    message += '\'';
    ++listed;
  }
  raise(PyExc_TypeError, message.c_str());
}

}  // namespace

void bind_fast_call(const SignatureView& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
  if (nargs > static_cast<Py_ssize_t>(signature.count)) {
    raise_too_many_positional(signature, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // Keyword values follow the positional ones in the vector, so the k-th name's value sits at
      // args[nargs + k].
      bind_keyword(signature, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
  }
  check_required(signature, out);
}

void bind_tuple_call(const SignatureView& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > static_cast<Py_ssize_t>(signature.count)) {
    raise_too_many_positional(signature, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    // The first bad keyword in the dict's insertion order is the one reported, since bind_keyword
    // throws at once.
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      bind_keyword(signature, nargs, keyword, value, out);
    }
  }
  check_required(signature, out);
}

}  // namespace detail
}  // namespace korvo_python
