// Conversions of Python arguments to native values, with the cast rule and argument wrapping,
// and of native results to new Python objects.
//
// The `*_of` conversions raise the plain error: the cast rule's TypeError ("'int' object is not
// an instance of 'str'", "'None' is not an instance of 'Formula'") or the interpreter's own.
// The `*_arg` conversions are for named parameters: a conversion error whose type is exactly
// TypeError becomes "argument '<name>': <text>" (keeping the original's cause); any other error
// (OverflowError, UnicodeEncodeError, ValueError, TypeError subclasses) passes unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "binding/borrow.hpp"
#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "binding/stop.hpp"
#include "binding/thread.hpp"

namespace korvo_python {

// Sets the cast rule's TypeError for `object` not being an instance of `expected`. It runs no
// Python code: the type name comes from the type object itself.
void set_cast_error(PyObject* object, const char* expected) noexcept;

// Rewrites a pending TypeError (exactly that type) as the TypeError for argument `name`.
void wrap_argument_error(const char* name) noexcept;

// The UTF-8 form of a str (or str subclass). The view stays valid while `object` lives.
inline std::string_view text_of(PyObject* object) {
  if (!PyUnicode_Check(object)) [[unlikely]] {
    set_cast_error(object, "str");
    throw PythonError{};
  }
  // ASCII text in its compact form is its own UTF-8 form: no call needed.
  if (PyUnicode_IS_COMPACT_ASCII(object)) [[likely]] {
    return {static_cast<const char*>(PyUnicode_DATA(object)),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) throw PythonError{};  // lone surrogates: UnicodeEncodeError
  return {data, static_cast<std::size_t>(size)};
}

// A float read directly, anything else through the interpreter's float conversion.
inline double number_of(PyObject* object) {
  if (PyFloat_CheckExact(object)) [[likely]] {
    return PyFloat_AS_DOUBLE(object);
  }
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
  return value;
}

inline std::string_view text_arg(PyObject* object, const char* name) {
  try {
    return text_of(object);
  } catch (const PythonError&) {
    wrap_argument_error(name);
    throw;
  }
}

inline double number_arg(PyObject* object, const char* name) {
  try {
    return number_of(object);
  } catch (const PythonError&) {
    wrap_argument_error(name);
    throw;
  }
}

// A class-instance argument held under a shared borrow for as long as this lives.
template <class Class>
class Shared {
 public:
  explicit Shared(Object<Class>* instance) : instance_(instance), borrow_(instance->borrow) {}

  const typename Class::Native& value() const { return instance_->value; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(instance_); }

 private:
  Object<Class>* instance_;
  SharedBorrow borrow_;
};

// A receiver held under the exclusive borrow for as long as this lives.
template <class Class>
class Exclusive {
 public:
  explicit Exclusive(Object<Class>* instance) : instance_(instance), borrow_(instance->borrow) {}

  typename Class::Native& value() const { return instance_->value; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(instance_); }

 private:
  Object<Class>* instance_;
  ExclusiveBorrow borrow_;
};

// The object as an instance of `Class`, or the cast rule's TypeError. Receivers and arguments
// both go through this; a thread-bound object is checked against its thread first.
template <class Class>
Object<Class>* instance_of(PyObject* object) {
  if (!PyObject_TypeCheck(object, Class::type())) [[unlikely]] {
    set_cast_error(object, Class::name);
    throw PythonError{};
  }
  auto* instance = reinterpret_cast<Object<Class>*>(object);
  if constexpr (Class::thread_bound) {
    check_thread(Class::thread_type_name, instance->owner);
  }
  return instance;
}

template <class Class>
Shared<Class> instance_arg(PyObject* object, const char* name) {
  Object<Class>* instance = nullptr;
  try {
    instance = instance_of<Class>(object);
  } catch (const PythonError&) {
    wrap_argument_error(name);
    throw;
  }
  return Shared<Class>(instance);
}

// Walks a dict (or dict subclass) in its own order, handing out a reference to each key and
// value, which stay valid whatever Python code the caller runs while converting them. That code
// may change the dict: a change of size, or more entries than the dict had when the walk began
// (keys replaced), stops the call.
class DictWalk {
 public:
  explicit DictWalk(PyObject* dict) : dict_(dict), size_(PyDict_GET_SIZE(dict)) {}

  // The next entry, or false at the end.
  bool next(Ref& key, Ref& value);

 private:
  PyObject* dict_;
  Py_ssize_t size_;
  Py_ssize_t position_ = 0;
  Py_ssize_t seen_ = 0;
};

// Results: new objects, or a throw with the interpreter's error set.
inline Ref new_str(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
inline Ref new_float(double value) { return checked(PyFloat_FromDouble(value)); }
inline Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
inline Ref new_none() { return Ref::borrow(Py_None); }

}  // namespace korvo_python
