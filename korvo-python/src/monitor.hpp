// The `Monitor` class: one core monitor of the output kind its semantics needs.
//
// The native value owns the core `StlMonitor` (truth values for the two qualitative semantics,
// robustness numbers for DelayedQuantitative, robustness intervals for Rosi), the three option
// texts it was built with, a handle on the shared variable map and a per-monitor cache of
// interned signal names. Objects are bound to their creating thread. `update`, `update_batch`,
// `reset` and `get_signal_identifiers` take the exclusive borrow; the other methods share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "korvo/interner.hpp"
#include "korvo/monitor.hpp"
#include "korvo/robustness.hpp"
#include "korvo/variables.hpp"

namespace korvo_python {

// The core monitor; the alternative's index is the output kind of every result.
using InnerMonitor = std::variant<korvo::StlMonitor<bool>, korvo::StlMonitor<double>,
                                  korvo::StlMonitor<korvo::RobustnessInterval>>;

struct Monitor {
  InnerMonitor inner;
  // The options exactly as accepted; the interpolation is the one in force, never "None".
  std::string semantics;
  std::string algorithm;
  std::string signal_interpolation;
  korvo::Variables variables;
  // The signal names this monitor has interned, found by content without interning again. The
  // interned bytes are immortal, so they serve as the cache's own copy of each name.
  std::unordered_set<korvo::Name, korvo::NameHash, korvo::NameEqual> signal_cache;
  // The cache's latest answer, compared before hashing: samples mostly repeat a signal.
  korvo::Name last_signal;
  // The exact str whose text gave `last_signal`, held so that its address cannot come back as
  // another text: a caller passing the same object again (a literal, a dict key) is answered by
  // one pointer compare. Empty when the latest name came from elsewhere.
  Ref last_key;

  // The interned name for `name`: from the cache, else interned once and cached.
  korvo::Name intern_signal_name(std::string_view name);
  // The same for the text of `key`, a str, remembering `key` itself for the next call.
  korvo::Name intern_signal_key(PyObject* key, std::string_view text);
  // The interned name of `key` when it is the str held from an earlier call.
  std::optional<korvo::Name> known_key(PyObject* key) const {
    if (key == last_key.get()) return last_signal;
    return std::nullopt;
  }
};

struct MonitorClass {
  using Native = Monitor;
  static constexpr const char* name = "Monitor";
  static constexpr bool thread_bound = true;
  static constexpr std::string_view thread_type_name = "korvo_python::Monitor";
  // Made on first use and kept for the life of the process.
  static PyTypeObject* type();
};

using MonitorObject = Object<MonitorClass>;

}  // namespace korvo_python
