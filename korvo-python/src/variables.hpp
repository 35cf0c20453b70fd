// The `Variables` class: a Python view of one shared variable map.
//
// Every `Variables` object holds one handle on a map; the monitors built with it, their
// variable predicates and the objects `Monitor.get_variables()` returns hold handles on the
// same map, so a value set through any of them is read by the next update. Objects are bound
// to their creating thread, which keeps every handle of one map on one thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "korvo/variables.hpp"

namespace korvo_python {

struct PyVariables {
  // Writable under a shared borrow of the object: the map guards itself with its own borrow
  // discipline, and no Python code runs while it is held.
  mutable korvo::Variables inner;
};

struct VariablesClass {
  using Native = PyVariables;
  static constexpr const char* name = "Variables";
  static constexpr bool thread_bound = true;
  static constexpr std::string_view thread_type_name = "korvo_python::PyVariables";
  // Made on first use and kept for the life of the process.
  static PyTypeObject* type();
};

using VariablesObject = Object<VariablesClass>;

// A new object on the map `variables` refers to, bound to the calling thread.
Ref new_variables(korvo::Variables variables);

}  // namespace korvo_python
