// The `MonitorOutput` class: a read-only Python view of what one monitor call returned.
//
// The object owns the core result, tagged by output kind (truth values, robustness numbers or
// robustness intervals), and builds Python lists and dicts only when a method asks for them.
// It refers to no monitor, holds only owned steps and immortal names, and is not bound to a
// thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <variant>

#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "korvo/monitor_output.hpp"
#include "korvo/robustness.hpp"

namespace korvo_python {

struct PyMonitorOutput {
  // The alternative's index is the output kind: 0 truth values, 1 robustness numbers,
  // 2 robustness intervals.
  std::variant<korvo::MonitorOutput<bool>, korvo::MonitorOutput<double>,
               korvo::MonitorOutput<korvo::RobustnessInterval>>
      output;
};

struct MonitorOutputClass {
  using Native = PyMonitorOutput;
  static constexpr const char* name = "MonitorOutput";
  static constexpr bool thread_bound = false;
  // Made on first use and kept for the life of the process.
  static PyTypeObject* type();
};

using MonitorOutputObject = Object<MonitorOutputClass>;

// A new object owning `output`.
template <class T>
Ref new_monitor_output(korvo::MonitorOutput<T>&& output) {
  return new_object<MonitorOutputClass>(PyMonitorOutput{std::move(output)});
}

}  // namespace korvo_python
