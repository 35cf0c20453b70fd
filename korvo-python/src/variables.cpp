/*
 * Exposes a shared variable map to Python as the `Variables` type. Each method first binds its
 * arguments against a fixed signature, then borrows and checks the receiver, then converts the
 * arguments, and only then reads or changes the map through `inner`. Results are wrapped as Python
 * objects: None for nothing, floats for values, a bool for membership, and a list of str for
 * names. The type object is built once from `variables_spec` by `VariablesClass::type`, and
 * `new_variables` wraps an existing map in a new object.
 */
#include "variables.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/stop.hpp"
#include "korvo/text_forms.hpp"

namespace korvo_python {
namespace {

using SharedVariables = Shared<VariablesClass>;

// The receiver, checked against its class and thread, under a shared borrow. Methods convert
// their arguments only after this, and touch the map only after converting, so a failed
// conversion leaves the map unchanged.
SharedVariables receiver(PyObject* self) {
  return SharedVariables(instance_of<VariablesClass>(self));
}

// An absent value becomes None, so `get` and `remove` return None for a name that holds no value.
Ref optional_float(std::optional<double> value) { return value ? new_float(*value) : new_none(); }

// The count in each signature matches its parameter names, and `bound` holds one entry per name in
// that order, so `bound[0]` is always `name`.
constexpr Signature<0> new_signature{"Variables.__new__()", {}};
constexpr Signature<2> set_signature{"Variables.set()", {"name", "value"}};
constexpr Signature<1> get_signature{"Variables.get()", {"name"}};
constexpr Signature<1> contains_signature{"Variables.contains()", {"name"}};
constexpr Signature<1> remove_signature{"Variables.remove()", {"name"}};

Ref variables_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // The bound result is discarded; since the signature has no parameters, binding serves only to
  // reject any positional or keyword arguments before a fresh, empty map is made.
  static_cast<void>(bind(new_signature, args, kwargs));
  return new_variables(korvo::Variables());
}

Ref set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = bind(set_signature, args, nargs, kwnames);
  const SharedVariables variables = receiver(self);
  const std::string_view name = text_arg(bound[0], "name");
  const double value = number_arg(bound[1], "value");
  // `inner` is declared mutable, so the map can be written through the const shared borrow.
  variables.value().inner.set(name, value);
  return new_none();
}

Ref get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = bind(get_signature, args, nargs, kwnames);
  const SharedVariables variables = receiver(self);
  const std::string_view name = text_arg(bound[0], "name");
  return optional_float(variables.value().inner.get(name));
}

Ref contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = bind(contains_signature, args, nargs, kwnames);
  const SharedVariables variables = receiver(self);
  const std::string_view name = text_arg(bound[0], "name");
  return new_bool(variables.value().inner.contains(name));
}

Ref names(PyObject* self, PyObject*) {
  const SharedVariables variables = receiver(self);
  // The names are copied into a vector before the list is built.
  const std::vector<korvo::Name> snapshot = variables.value().inner.names();
  // `PyList_New` leaves every slot empty, and each one is filled below. `PyList_SET_ITEM` takes
  // over the reference, which is why each new string is released rather than kept.
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(snapshot.size())));
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(snapshot[i].view()).release());
  }
  return list;
}

Ref remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = bind(remove_signature, args, nargs, kwnames);
  const SharedVariables variables = receiver(self);
  const std::string_view name = text_arg(bound[0], "name");
  return optional_float(variables.value().inner.remove(name));
}

Ref clear(PyObject* self, PyObject*) {
  const SharedVariables variables = receiver(self);
  variables.value().inner.clear();
  return new_none();
}

// "Variables({a: 1, b: 0.5})", entries in the map's iteration order.
Ref variables_str(PyObject* self) {
  const SharedVariables variables = receiver(self);
  std::string text = "Variables({";
  bool first = true;
  // The `first` flag puts ", " only between entries, so an empty map prints "Variables({})".
  // Values use the plain number form, so 1.0 prints as "1".
  for (const auto& [name, value] : variables.value().inner.iter()) {
    if (!first) text += ", ";
    first = false;
    text += name.view();
    text += ": ";
    korvo::write_plain_number(text, value);
  }
  text += "})";
  return new_str(text);
}

// These flags select the calling convention that matches the (self, args, nargs, kwnames) entry
// points.
constexpr int keyword_flags = METH_FASTCALL | METH_KEYWORDS;

// The table ends with a null sentinel. Each docstring's "name(...)\n--\n\n" head gives Python its
// text signature.
PyMethodDef variables_methods[] = {
    {"set", as_cfunction(&Entry<set>::call), keyword_flags, "set($self, name, value)\n--\n\n"},
    {"get", as_cfunction(&Entry<get>::call), keyword_flags, "get($self, name)\n--\n\n"},
    {"contains", as_cfunction(&Entry<contains>::call), keyword_flags,
     "contains($self, name)\n--\n\n"},
    {"names", as_cfunction(&Entry<names>::call), METH_NOARGS, "names($self)\n--\n\n"},
    {"remove", as_cfunction(&Entry<remove>::call), keyword_flags, "remove($self, name)\n--\n\n"},
    {"clear", as_cfunction(&Entry<clear>::call), METH_NOARGS, "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// `str` and `repr` share one function, so both give the same text.
PyType_Slot variables_slots[] = {
    {Py_tp_new, as_slot(&Entry<variables_new>::call)},
    {Py_tp_dealloc, as_slot(&dealloc_object<VariablesClass>)},
    {Py_tp_str, as_slot(&Entry<variables_str>::call)},
    {Py_tp_repr, as_slot(&Entry<variables_str>::call)},
    {Py_tp_methods, variables_methods},
    {Py_tp_doc, const_cast<char*>("Variables()\n--\n\n")},
    {0, nullptr},
};

// The basic size is the whole wrapper object with no items. Because only the default flags are
// set, the type cannot be subclassed.
PyType_Spec variables_spec = {
    "korvo_python.korvo_python.Variables",
    static_cast<int>(sizeof(VariablesObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    variables_slots,
};

}  // namespace

PyTypeObject* VariablesClass::type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = make_type(variables_spec);
  return type;
}

Ref new_variables(korvo::Variables variables) {
  // The map handle is moved into the new object.
  return new_object<VariablesClass>(PyVariables{std::move(variables)});
}

}  // namespace korvo_python
