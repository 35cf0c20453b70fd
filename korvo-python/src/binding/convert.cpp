#include "binding/convert.hpp"

#include "korvo/stop.hpp"

namespace korvo_python {

void set_cast_error(PyObject* object, const char* expected) noexcept {
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  PyObject* type_name =
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__");
  if (type_name == nullptr || !PyUnicode_Check(type_name)) {
    Py_XDECREF(type_name);
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "'<failed to extract type name>' object is not an instance of '%s'", expected);
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name, expected);
  Py_DECREF(type_name);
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
