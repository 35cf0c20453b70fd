// The Python object of a bound class and its type object.
//
// A class is described by a small traits struct:
//
//   struct FormulaClass {
//     using Native = korvo::FormulaPtr;          // the native value the object owns
//     static constexpr const char* name = "Formula";  // for the cast rule's messages
//     static constexpr bool thread_bound = false;
//     static PyTypeObject* type();               // made once per process
//   };
//
// and thread-bound classes add `static constexpr std::string_view thread_type_name`. The
// object is laid out as the interpreter's header, the native value, the borrow flag and, for
// thread-bound classes only, the creating thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "binding/borrow.hpp"
#include "binding/ref.hpp"
#include "binding/stop.hpp"
#include "binding/thread.hpp"

// Immutable types, which every class here relies on, came with 3.10.
#if PY_VERSION_HEX < 0x030A0000
#error "korvo_python needs Python 3.10 or later"
#endif

namespace korvo_python {

struct NoThread {};

template <class Class>
struct Object {
  PyObject_HEAD typename Class::Native value;
  BorrowFlag borrow;
  [[no_unique_address]] std::conditional_t<Class::thread_bound, ThreadId, NoThread> owner;
};

// A new object of `Class` whose native value is built in place from what `make()` returns,
// bound to the calling thread when the class is.
template <class Class, class Make>
Ref new_object_from(Make&& make) {
  using Instance = Object<Class>;
  PyTypeObject* type = Class::type();
  void* memory = PyObject_Malloc(sizeof(Instance));
  if (memory == nullptr) {
    PyErr_NoMemory();
    throw PythonError{};
  }
  // Header fields are set by PyObject_Init below; only the C++ members are constructed here.
  auto* instance = static_cast<Instance*>(memory);
  try {
    ::new (static_cast<void*>(&instance->value)) typename Class::Native(std::forward<Make>(make)());
  } catch (...) {
    PyObject_Free(memory);
    throw;
  }
  ::new (static_cast<void*>(&instance->borrow)) BorrowFlag();
  if constexpr (Class::thread_bound) {
    instance->owner = current_thread_id();
  }
  return Ref::steal(PyObject_Init(reinterpret_cast<PyObject*>(instance), type));
}

// A new object of `Class` owning `value`.
template <class Class>
Ref new_object(typename Class::Native&& value) {
  return new_object_from<Class>([&value]() ->
                                typename Class::Native&& { return std::move(value); });
}

// The native value of an object that new_object made for `Class`.
template <class Class>
typename Class::Native& native_value(PyObject* object) {
  return reinterpret_cast<Object<Class>*>(object)->value;
}

// tp_dealloc: releases the native value (only on the creating thread for thread-bound classes)
// and then the memory.
template <class Class>
void dealloc_object(PyObject* self) noexcept {
  auto* instance = reinterpret_cast<Object<Class>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (Class::thread_bound) {
    if (instance->owner == current_thread_id()) {
      std::destroy_at(&instance->value);
    } else {
      report_unsendable_drop(Class::thread_type_name, type);
    }
  } else {
    std::destroy_at(&instance->value);
  }
  PyObject_Free(self);
  // Instances of heap types hold a reference to their type.
  Py_DECREF(type);
}

// The type object for `spec`, which must not be subclassable. The type is made immutable:
// a class attribute set from Python (a `__new__` that calls object.__new__, say) could
// otherwise create an object whose native value was never constructed. Without a Py_tp_new
// slot the class cannot be instantiated from Python: the inherited object.__new__ is removed.
inline PyTypeObject* make_type(PyType_Spec& spec) {
  bool has_new = false;
  for (const PyType_Slot* slot = spec.slots; slot->slot != 0; ++slot) {
    has_new = has_new || slot->slot == Py_tp_new;
  }
  spec.flags |= Py_TPFLAGS_IMMUTABLETYPE;
  if (!has_new) spec.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  return reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)));
}

}  // namespace korvo_python
