// The `Formula` class and the module function `parse_formula`.
//
// A `Formula` object owns one formula tree and never changes; builders copy their formula
// operands. Both roads, text and builders, refuse trees deeper than korvo::max_formula_depth.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "korvo/formula_definition.hpp"

namespace korvo_python {

struct FormulaClass {
  // Never null.
  using Native = korvo::FormulaPtr;
  static constexpr const char* name = "Formula";
  static constexpr bool thread_bound = false;
  // Made on first use and kept for the life of the process.
  static PyTypeObject* type();
};

using FormulaObject = Object<FormulaClass>;

Ref new_formula(korvo::FormulaPtr formula);

// The method description of `parse_formula`, which the module binds to itself.
extern PyMethodDef parse_formula_method;

}  // namespace korvo_python
