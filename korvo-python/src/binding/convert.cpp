#include "binding/convert.hpp"

#include <cstring>

#include "korvo/stop.hpp"

namespace korvo_python {

namespace {

// 1 when reading an attribute of `type` may run Python code (its metaclass, or a base of the
// metaclass written in Python, defines __getattribute__), 0 when not, -1 with the error set.
// A __getattr__ alone is never reached for __qualname__, which type's own lookup always finds.
int attribute_lookup_runs_python(PyTypeObject* type) noexcept {
  PyTypeObject* meta = Py_TYPE(type);
  if (meta->tp_getattro == PyType_Type.tp_getattro) return 0;
  // Made once and never released, like the stop exception class.
  static PyObject* hook = nullptr;
  if (hook == nullptr) hook = PyUnicode_InternFromString("__getattribute__");
  if (hook == nullptr) return -1;
  PyObject* mro = meta->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    // The first class not written in Python (`type` itself, or a native metaclass) decides.
    if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) return 0;
    if (PyDict_GetItemWithError(base->tp_dict, hook) != nullptr) return 1;
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}

// What `type.__qualname__` reads through type's own lookup (the qualified name of a class
// written in Python, the part of a native type's name after its last dot), or null with the
// error set.
PyObject* qualified_name(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
  return PyType_GetQualName(type);
#else
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    PyObject* name = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
    Py_INCREF(name);
    return name;
  }
  const char* dot = std::strrchr(type->tp_name, '.');
  return PyUnicode_FromString(dot != nullptr ? dot + 1 : type->tp_name);
#endif
}

}  // namespace

void set_cast_error(PyObject* object, const char* expected) noexcept {
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  // The name is read without running Python code, which could raise or re-enter here: a class
  // whose metaclass reads its attributes in Python goes unnamed. A failure to read the name
  // (no memory) is the error that stays set.
  PyTypeObject* type = Py_TYPE(object);
  const int runs_python = attribute_lookup_runs_python(type);
  if (runs_python < 0) return;
  if (runs_python > 0) {
    PyErr_Format(PyExc_TypeError,
                 "'<failed to extract type name>' object is not an instance of '%s'", expected);
    return;
  }
  PyObject* name = qualified_name(type);
  if (name == nullptr) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, expected);
  Py_DECREF(name);
}

void wrap_argument_error(const char* name) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyObject* text = PyObject_Str(value);
  PyObject* wrapped = nullptr;
  if (text != nullptr) {
    PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
    Py_DECREF(text);
    if (message != nullptr) {
      wrapped = PyObject_CallOneArg(PyExc_TypeError, message);
      Py_DECREF(message);
    }
  }
  if (wrapped == nullptr) {
    // Composing the new error failed; that failure is now the pending error.
    Py_DECREF(type);
    Py_DECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  // The cause carries over; the conversion error itself is not chained.
  PyException_SetCause(wrapped, PyException_GetCause(value));
  Py_DECREF(value);
  Py_XDECREF(traceback);
  PyErr_Restore(type, wrapped, nullptr);
}

bool DictWalk::next(Ref& key, Ref& value) {
  if (PyDict_GET_SIZE(dict_) != size_) korvo::stop("dictionary changed size during iteration");
  PyObject* next_key = nullptr;
  PyObject* next_value = nullptr;
  if (!PyDict_Next(dict_, &position_, &next_key, &next_value)) return false;
  if (++seen_ > size_) korvo::stop("dictionary keys changed during iteration");
  key = Ref::borrow(next_key);
  value = Ref::borrow(next_value);
  return true;
}

}  // namespace korvo_python
