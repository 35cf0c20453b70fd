// Parameter lists and the argument binder.
//
// Each callable declares its parameters once, as a `Signature`: the name used in messages
// ("Formula.gt()"), the parameter names in order, and how many of them (the leading ones) are
// required. Every parameter is positional-or-keyword. `bind` maps a fast call (or, for
// constructors, an argument tuple and keyword dict) onto the parameters and produces every
// binding error text; the result holds borrowed references, null for an optional parameter
// that was not passed. The common call with exactly the positional arguments does no work
// beyond copying pointers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "binding/stop.hpp"

namespace korvo_python {

template <std::size_t N>
struct Signature {
  const char* callable;
  std::array<const char*, N> names;
  std::size_t required = N;
};

// Borrowed references, one per parameter, in parameter order.
template <std::size_t N>
using BoundArgs = std::array<PyObject*, N>;

namespace detail {

struct SignatureView {
  const char* callable;
  const char* const* names;
  std::size_t count;
  std::size_t required;
};

// The general binders; each sets the TypeError and throws on a binding error.
void bind_fast_call(const SignatureView& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);
void bind_tuple_call(const SignatureView& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out);

template <std::size_t N>
SignatureView view(const Signature<N>& signature) {
  return {signature.callable, signature.names.data(), N, signature.required};
}

}  // namespace detail

// Binds a METH_FASTCALL | METH_KEYWORDS call.
template <std::size_t N>
BoundArgs<N> bind(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  BoundArgs<N> bound{};
  if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(N)) [[likely]] {
    for (std::size_t i = 0; i < N; ++i) bound[i] = args[i];
  } else {
    detail::bind_fast_call(detail::view(signature), args, nargs, kwnames, bound.data());
  }
  return bound;
}

// Binds a call given as an argument tuple and an optional keyword dict (tp_new).
template <std::size_t N>
BoundArgs<N> bind(const Signature<N>& signature, PyObject* args, PyObject* kwargs) {
  BoundArgs<N> bound{};
  detail::bind_tuple_call(detail::view(signature), args, kwargs, bound.data());
  return bound;
}

}  // namespace korvo_python
