// The module `korvo_python`: its initialisation entry, its execution step and the upkeep of
// `__all__`.
//
// Initialisation is multi-phase with exactly one execution step. The step adds, in order,
// `__version__`, `__doc__`, `parse_formula` and the classes; each name is appended to `__all__`
// before its attribute is set. The type objects are made once per process, so importing the
// module again (after removing it from sys.modules) adds the same type objects to the new
// module object.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/convert.hpp"
#include "binding/ref.hpp"
#include "binding/stop.hpp"
#include "formula.hpp"
#include "korvo/stop.hpp"
#include "monitor.hpp"
#include "monitor_output.hpp"
#include "variables.hpp"

namespace korvo_python {
namespace {

constexpr const char* module_version = KORVO_PYTHON_VERSION;

constexpr const char* module_doc = R"doc(Online Signal Temporal Logic (STL) monitoring library.

This library monitors STL formulas online: samples of real-valued signals are fed
one at a time or in batches, and every call returns the verdicts that became
known through it. Several semantics are supported, chosen per monitor:

- "DelayedQualitative" / "EagerQualitative": true/false evaluation
- "DelayedQuantitative": robustness as a single float value
- "Rosi": robustness as an interval (min, max)

Example: parsing a formula (recommended)
----------------------------------------

>>> import korvo_python
>>> # Formula syntax: the formula notation of the core library
>>> phi = korvo_python.parse_formula("G[0, 5](x > 0.5)")
>>> monitor = korvo_python.Monitor(phi, semantics='DelayedQuantitative')
>>> output = monitor.update('x', 1.0, 0.0)
>>> # The display form of the output
>>> print(output)
>>> # The same output as a plain dict
>>> print(output.to_dict())

Example: building a formula with the Formula methods
----------------------------------------------------

>>> from korvo_python import Formula, Monitor
>>> # G[0, 5](x > 0.5), built from its parts
>>> phi = Formula.always(0, 5, Formula.gt('x', 0.5))
>>> monitor = Monitor(phi, semantics='DelayedQuantitative')
>>> output = monitor.update('x', 1.0, 0.0)
>>> # str() gives the display form
>>> print(str(output))
>>> # repr() gives the debug form, too
>>> print(repr(output))
)doc";

// The module's `__all__`, created as an empty list when missing.
Ref all_list(PyObject* module) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = checked(PyList_New(0));
    require(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  if (!PyList_Check(all.get())) {
    set_cast_error(all.get(), "list");
    throw PythonError{};
  }
  return all;
}

// Lists `name` in `__all__`, then sets the attribute.
void add(PyObject* module, PyObject* name, PyObject* value) {
  const Ref all = all_list(module);
  if (PyList_Append(all.get(), name) < 0) {
    clear_ordinary_error();
    korvo::stop("could not append __name__ to __all__");
  }
  require(PyObject_SetAttr(module, name, value));
}

void add(PyObject* module, const char* name, PyObject* value) {
  const Ref name_object = checked(PyUnicode_FromString(name));
  add(module, name_object.get(), value);
}

void add_function(PyObject* module, PyMethodDef& method) {
  const Ref module_name = checked(PyModule_GetNameObject(module));
  const Ref function = checked(PyCFunction_NewEx(&method, module, module_name.get()));
  const Ref name = checked(PyObject_GetAttrString(function.get(), "__name__"));
  // Only a str can name the attribute.
  static_cast<void>(text_of(name.get()));
  add(module, name.get(), function.get());
}

void add_class(PyObject* module, const char* name, PyTypeObject* type) {
  add(module, name, reinterpret_cast<PyObject*>(type));
}

int exec_module(PyObject* module) noexcept {
  return boundary(-1, [module] {
    add(module, "__version__", checked(PyUnicode_FromString(module_version)).get());
    add(module, "__doc__", checked(PyUnicode_FromString(module_doc)).get());
    add_function(module, parse_formula_method);
    add_class(module, "Formula", FormulaClass::type());
    add_class(module, "Variables", VariablesClass::type());
    add_class(module, "MonitorOutput", MonitorOutputClass::type());
    add_class(module, "Monitor", MonitorClass::type());
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "korvo_python",
    "",  // empty: the docstring is set by the execution step
    0,
    nullptr,  // parse_formula is added by the execution step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvo_python

PyMODINIT_FUNC PyInit_korvo_python() { return PyModuleDef_Init(&korvo_python::module_definition); }
