/*
 * Implements the Python `Monitor` type. Construction converts and checks the options and builds a
 * core `StlMonitor` of output type bool, double or `RobustnessInterval`, held in the
 * `InnerMonitor` variant. `update` and `update_batch` turn their Python inputs into `Step<double>`
 * values, feed them to the core, and wrap each result as a `MonitorOutput`. The accessors read the
 * stored option texts or the core's root operator. Calls that change the core take an `Exclusive`
 * view of the object, and read-only calls take a `Shared` one. Signal names go through a
 * per-monitor cache (`signal_cache`, `last_signal`, `last_key`), so a repeated name skips the
 * global interner.
 */
#include "monitor.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/stop.hpp"
#include "formula.hpp"
#include "korvo/large_pages.hpp"
#include "korvo/monitor_options.hpp"
#include "monitor_output.hpp"
#include "variables.hpp"

namespace korvo_python {

// Three levels of lookup: the last name, the monitor's cache, and then the global interner. The
// cache is searched only once it holds a name. Tracing the calls "x", "x", "y": the first one
// interns and caches x, the second returns through `last_signal`, and the third interns y.
korvo::Name Monitor::intern_signal_name(std::string_view name) {
  if (!signal_cache.empty()) {
    // Equal text: a held key still matches.
    if (last_signal == name) return last_signal;
    if (auto found = signal_cache.find(name); found != signal_cache.end()) {
      last_signal = *found;
      // `last_key` must be cleared whenever `last_signal` changes, so that a held key never stays
      // paired with a different name.
      last_key = Ref();
      return last_signal;
    }
  }
  last_signal = korvo::intern(name);
  last_key = Ref();
  signal_cache.insert(last_signal);
  return last_signal;
}

korvo::Name Monitor::intern_signal_key(PyObject* key, std::string_view text) {
  // The name is interned before the key is stored, because interning a new name clears `last_key`.
  const korvo::Name name = intern_signal_name(text);
  // A str subclass may carry state of its own (a weak reference, say): only exact ones are held.
  if (PyUnicode_CheckExact(key)) last_key = Ref::borrow(key);
  return name;
}

namespace {

using korvo::Algorithm;
using korvo::Duration;
using korvo::Name;
using korvo::Semantics;
using korvo::SignalInterpolation;
using korvo::Step;

using SharedMonitor = Shared<MonitorClass>;
using ExclusiveMonitor = Exclusive<MonitorClass>;

// The interned initial values handed to the builder.
using InitialPairs = std::vector<std::pair<Name, double>>;

// --- Construction -----------------------------------------------------------------------

constexpr Signature<7> new_signature{"Monitor.__new__()",
                                     {"formula", "semantics", "algorithm", "synchronization",
                                      "signal_interpolation", "variables", "init_signals"},
                                     1};

// An option that None or omission leaves absent.
std::optional<std::string_view> optional_text_arg(PyObject* object, const char* name) {
  // Omission (null) and an explicit None are treated alike.
  if (object == nullptr || object == Py_None) return std::nullopt;
  return text_arg(object, name);
}

std::optional<Shared<VariablesClass>> optional_variables_arg(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return instance_arg<VariablesClass>(object, "variables");
}

// The initial values, key by key in the dict's order; a later equal key replaces the value.
std::optional<std::unordered_map<std::string, double>> init_signals_arg(PyObject* object) {
  // Any failure inside the block, whether a non-dict, a key that is not text or a value that is
  // not a number, is first wrapped by `wrap_argument_error` under the name `init_signals` and then
  // thrown on.
  if (object == nullptr || object == Py_None) return std::nullopt;
  try {
    if (!PyDict_Check(object)) {
      set_cast_error(object, "dict");
      throw PythonError{};
    }
    std::unordered_map<std::string, double> values;
    DictWalk walk(object);
    Ref key;
    Ref value;
    while (walk.next(key, value)) {
      // The text is copied into a `std::string`, because `key` is reassigned on the next pass of
      // the walk.
      std::string name(text_of(key.get()));
      const double number = number_of(value.get());
      values.insert_or_assign(std::move(name), number);
    }
    return values;
  } catch (const PythonError&) {
    wrap_argument_error("init_signals");
    throw;
  }
}

// The texts are matched exactly, case included. `raise` never returns, so no value is needed after
// it.
Algorithm algorithm_of(std::string_view text) {
  if (text == "Naive") return Algorithm::Naive;
  if (text == "Incremental") return Algorithm::Incremental;
  raise(PyExc_ValueError, "Invalid algorithm. Use 'Incremental' or 'Naive'");
}

// The interpolation a deprecated `synchronization` names, after its warning.
SignalInterpolation synchronization_of(std::string_view text) {
  // The text "None" here is a string, not Python's None, and it selects zero-order hold.
  SignalInterpolation interpolation;
  if (text == "None" || text == "ZeroOrderHold") {
    interpolation = SignalInterpolation::ZeroOrderHold;
  } else if (text == "Linear") {
    interpolation = SignalInterpolation::Linear;
  } else {
    raise(PyExc_ValueError, "Invalid synchronization. Use 'ZeroOrderHold', 'Linear', or 'None'");
  }
  // Only the three accepted texts reach here, so the message holds no arbitrary text.
  const std::string passed(text);
  // The warning is issued only after the text has been accepted. When warnings are turned into
  // errors, `PyErr_WarnFormat` fails and `require` throws. For example, `synchronization='None'`
  // warns with `use signal_interpolation='ZeroOrderHold'`.
  const std::string mapped(korvo::text_form(interpolation));
  require(PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                           "synchronization='%s' is deprecated; use signal_interpolation='%s' "
                           "instead",
                           passed.c_str(), mapped.c_str()));
  return interpolation;
}

// Unlike `synchronization_of`, this does not accept "None".
SignalInterpolation interpolation_of(std::string_view text) {
  if (text == "ZeroOrderHold") return SignalInterpolation::ZeroOrderHold;
  if (text == "Linear") return SignalInterpolation::Linear;
  raise(PyExc_ValueError, "Invalid signal_interpolation. Use 'ZeroOrderHold' or 'Linear'");
}

Semantics semantics_of(std::string_view text) {
  if (text == "Rosi") return Semantics::RobustnessInterval;
  if (text == "EagerQualitative") return Semantics::EagerQualitative;
  if (text == "DelayedQualitative") return Semantics::DelayedQualitative;
  if (text == "DelayedQuantitative") return Semantics::DelayedQuantitative;
  raise(PyExc_ValueError,
        "Invalid semantics. Use 'DelayedQualitative', 'EagerQualitative', "
        "'DelayedQuantitative', or 'Rosi'");
}

// Filled field by field in `monitor_new`, in the order in which the options are checked.
struct Options {
  Semantics semantics;
  Algorithm algorithm;
  SignalInterpolation interpolation;
};

// The core monitor of output type T; a refused combination is a ValueError with the core's
// text.
template <class T>
korvo::StlMonitor<T> build_core(const korvo::FormulaDefinition& formula, const Options& options,
                                korvo::Variables variables, const InitialPairs& initial) {
  // The formula is cloned for the builder, so the `Formula` object keeps its own tree.
  korvo::BuildResult<T> result = korvo::StlMonitor<T>::builder()
                                     .formula(formula.clone())
                                     .variables(std::move(variables))
                                     .algorithm(options.algorithm)
                                     .semantics(options.semantics)
                                     .signal_interpolation(options.interpolation)
                                     .initialize_signals(std::span(initial))
                                     .initialize_signals_to_zero()
                                     .build();
  // A refused combination of formula and options becomes a ValueError carrying the core's message.
  if (const auto* error = std::get_if<korvo::BuildError>(&result)) {
    raise(PyExc_ValueError, std::string(error->message).c_str());
  }
  korvo::StlMonitor<T>& monitor = std::get<korvo::StlMonitor<T>>(result);
  // The monitor is bound to this thread: one whose stack cannot hold its updates is refused
  // here rather than at every update.
  if (!korvo::stack_guard::has_room(monitor.update_stack())) korvo::stack_guard::exhausted();
  // The built monitor is moved out of the result variant, which is discarded afterwards.
  return std::move(monitor);
}

InnerMonitor build_inner(const korvo::FormulaDefinition& formula, const Options& options,
                         korvo::Variables variables, const InitialPairs& initial) {
  // Both qualitative semantics use the bool core at variant index 0, the quantitative one uses
  // double at index 1, and `Rosi` uses the interval type at index 2.
  switch (options.semantics) {
    case Semantics::DelayedQualitative:
    case Semantics::EagerQualitative:
      return InnerMonitor(std::in_place_index<0>,
                          build_core<bool>(formula, options, std::move(variables), initial));
    case Semantics::DelayedQuantitative:
      return InnerMonitor(std::in_place_index<1>,
                          build_core<double>(formula, options, std::move(variables), initial));
    case Semantics::RobustnessInterval:
      // Leaving the switch on the last case means the function has a return on every path.
      break;
  }
  return InnerMonitor(std::in_place_index<2>, build_core<korvo::RobustnessInterval>(
                                                  formula, options, std::move(variables), initial));
}

Ref monitor_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // Built-in defaults apply only to omission: `bound[1]` is null only when `semantics` was left
  // out, so an explicit None goes through `text_arg` like any other value.
  const auto bound = bind(new_signature, args, kwargs);

  // Every argument is extracted, in parameter order, before any is judged.
  const Shared<FormulaClass> formula = instance_arg<FormulaClass>(bound[0], "formula");
  const std::string_view semantics_text =
      bound[1] != nullptr ? text_arg(bound[1], "semantics") : "DelayedQuantitative";
  const std::string_view algorithm_text =
      bound[2] != nullptr ? text_arg(bound[2], "algorithm") : "Incremental";
  const std::optional<std::string_view> synchronization =
      optional_text_arg(bound[3], "synchronization");
  const std::optional<std::string_view> interpolation_text =
      optional_text_arg(bound[4], "signal_interpolation");
  const std::optional<Shared<VariablesClass>> variables = optional_variables_arg(bound[5]);
  const std::optional<std::unordered_map<std::string, double>> init_signals =
      init_signals_arg(bound[6]);

  // The options are judged in a fixed order: algorithm, then `synchronization` (which warns), then
  // interpolation, and semantics last. So `Monitor(phi, semantics='X', synchronization='Linear')`
  // emits the deprecation warning and then raises the ValueError for semantics.
  Options options{};
  options.algorithm = algorithm_of(algorithm_text);
  std::optional<SignalInterpolation> synchronized;
  if (synchronization) synchronized = synchronization_of(*synchronization);
  // When both options are given, `signal_interpolation` decides the result, but `synchronization`
  // is still checked and still warns.
  if (interpolation_text) {
    options.interpolation = interpolation_of(*interpolation_text);
  } else {
    options.interpolation = synchronized.value_or(SignalInterpolation::ZeroOrderHold);
  }
  // The monitor keeps its own copy of the variable map. One copy goes to the core and this one is
  // moved into the `Monitor`.
  korvo::Variables map = variables ? variables->value().inner : korvo::Variables();
  InitialPairs initial;
  if (init_signals) {
    initial.reserve(init_signals->size());
    for (const auto& [name, value] : *init_signals)
      initial.emplace_back(korvo::intern(name), value);
  }
  // Checked after the deprecation warning: a valid synchronization warns even when this fails.
  options.semantics = semantics_of(semantics_text);

  // `formula.value()` is a `FormulaPtr`, which is never null, so dereferencing it is always valid.
  InnerMonitor inner = build_inner(*formula.value(), options, map, initial);
  // The semantics and algorithm texts are stored as the caller gave them. The interpolation is
  // stored in its canonical text form, so "None" never reaches `repr`. The remaining members start
  // empty.
  return new_object<MonitorClass>(Monitor{
      std::move(inner),
      std::string(semantics_text),
      std::string(algorithm_text),
      std::string(korvo::text_form(options.interpolation)),
      std::move(map),
      {},
      {},
      {},
  });
}

// --- Updates ----------------------------------------------------------------------------

// The result of a core call, wrapped for the output kind of the monitor.
template <class Call>
Ref feed(Monitor& monitor, Call&& call) {
  // Each alternative of the variant gives its own result type, and `new_monitor_output` wraps it
  // in the matching kind of output.
  return std::visit([&call](auto& core) { return new_monitor_output(call(core)); }, monitor.inner);
}

// One step through the core, its result written straight into the new object's storage.
Ref feed_step(Monitor& monitor, const Step<double>& step) {
  // The output object is created first, with its variant already holding the core's result type.
  // The core then writes the step's result into that object directly.
  return std::visit(
      [&step](auto& core) {
        using Output = decltype(core.process_step(step));
        Ref result = new_object_from<MonitorOutputClass>([] {
          return PyMonitorOutput{decltype(PyMonitorOutput::output)(std::in_place_type<Output>)};
        });
        // A stop inside the core releases the new object with the Ref.
        core.process_step(step,
                          std::get<Output>(native_value<MonitorOutputClass>(result.get()).output));
        return result;
      },
      monitor.inner);
}

// Each sample starts at its timestamp and has an open end.
Step<double> input_step(Name signal, double value, double seconds) {
  return Step<double>{signal, value, Duration::from_secs_f64(seconds), Duration::open_end()};
}

constexpr Signature<3> update_signature{"Monitor.update()", {"signal", "value", "timestamp"}};

// The receiver is locked exclusively before any argument is converted. When `known_key` recognises
// the signal object, its text is never read. The name is interned only after both numbers have
// converted, so a bad `value` or `timestamp` leaves the cache untouched.
Ref update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = bind(update_signature, args, nargs, kwnames);
  const ExclusiveMonitor monitor(instance_of<MonitorClass>(self));
  Monitor& native = monitor.value();
  // The previous call's str converts without fail; its name is interned already.
  const std::optional<Name> known = native.known_key(bound[0]);
  const std::string_view signal = known ? std::string_view() : text_arg(bound[0], "signal");
  const double value = number_arg(bound[1], "value");
  const double seconds = number_arg(bound[2], "timestamp");
  const Name name = known ? *known : native.intern_signal_key(bound[0], signal);
  return feed_step(native, input_step(name, value, seconds));
}

constexpr const char* shape_error_dict = "Each step must be a (value, timestamp)";
constexpr const char* shape_error_iterable =
    "Each step must be a tuple of (signal, value, timestamp)";
constexpr const char* batch_error =
    "Batch must be a dict of {signal: [(value, timestamp), ..]} or an iterable of (signal, "
    "value, timestamp) tuples";

// `PyTuple_Check` accepts tuple subclasses too, while the size must match exactly.
bool is_tuple_of(PyObject* item, Py_ssize_t size) {
  return PyTuple_Check(item) && PyTuple_GET_SIZE(item) == size;
}

// Runs `each` on every item of an exact list or tuple, in order, with a reference held on the
// item while it runs. The size is read again before each item, as the list's own iterator
// does, so a list that Python code changes meanwhile is read exactly as iterating it would.
// False, with nothing done, for any other object.
template <class Each>
bool for_each_listed(PyObject* sequence, Each&& each) {
  if (PyList_CheckExact(sequence)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) {
      const Ref item = Ref::borrow(PyList_GET_ITEM(sequence, i));
      each(item.get());
    }
    return true;
  }
  if (PyTuple_CheckExact(sequence)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence); ++i) {
      const Ref item = Ref::borrow(PyTuple_GET_ITEM(sequence, i));
      each(item.get());
    }
    return true;
  }
  return false;
}

// Runs `each` on every item the iterator yields; an error of the iteration itself propagates.
template <class Each>
void for_each_iterated(PyObject* iterator, Each&& each) {
  while (const Ref item = Ref::steal(PyIter_Next(iterator))) each(item.get());
  // `PyIter_Next` returns null both at the end of the iteration and on an error, and a pending
  // error is what tells the two apart.
  if (PyErr_Occurred()) throw PythonError{};
}

// Room for the items of an exact list or tuple beyond the steps parsed, growing geometrically
// across dict entries; nothing for any other object.
void reserve_for(std::vector<Step<double>>& parsed, PyObject* sequence) {
  // Worked example: with capacity 0 and a list of 10, reserve 10. For the next entry, a list of 3
  // wants 13, which exceeds 10, so reserve max(13, 20) = 20.
  Py_ssize_t more = 0;
  if (PyList_CheckExact(sequence)) more = PyList_GET_SIZE(sequence);
  if (PyTuple_CheckExact(sequence)) more = PyTuple_GET_SIZE(sequence);
  const std::size_t wanted = parsed.size() + static_cast<std::size_t>(more);
  if (wanted > parsed.capacity()) {
    parsed.reserve(std::max(wanted, 2 * parsed.capacity()));
    // The steps become the result's storage: a large batch fills them fresh, in one pass.
    korvo::prefer_large_pages(parsed.data(), parsed.capacity() * sizeof(Step<double>));
  }
}

// The interned name of a signal key, which must be a str (else the cast rule's TypeError).
Name signal_of(Monitor& monitor, PyObject* key) {
  // A key already held from the last call is used without reading its text again.
  if (const std::optional<Name> known = monitor.known_key(key)) return *known;
  return monitor.intern_signal_key(key, text_of(key));
}

// {signal: iterable of (value, timestamp)}.
void collect_dict_steps(Monitor& monitor, PyObject* steps, std::vector<Step<double>>& parsed) {
  // A signal key that fails to convert is reported as a ValueError, but only when the failure is
  // an ordinary one. A samples object that cannot be iterated raises the error from
  // `PyObject_GetIter` unchanged. Each sample must be a tuple of exactly two items, and its number
  // conversions raise their own errors.
  DictWalk walk(steps);
  Ref key;
  Ref samples;
  while (walk.next(key, samples)) {
    Name signal;
    try {
      signal = signal_of(monitor, key.get());
    } catch (const PythonError&) {
      clear_ordinary_error();
      raise(PyExc_ValueError, "Signal names must be strings");
    }
    // `signal` is captured by value for the samples of the current dict entry.
    const auto parse = [&parsed, signal](PyObject* item) {
      if (!is_tuple_of(item, 2)) raise(PyExc_ValueError, shape_error_dict);
      const double value = number_of(PyTuple_GET_ITEM(item, 0));
      const double seconds = number_of(PyTuple_GET_ITEM(item, 1));
      parsed.push_back(input_step(signal, value, seconds));
    };
    reserve_for(parsed, samples.get());
    if (!for_each_listed(samples.get(), parse)) {
      const Ref iterator = checked(PyObject_GetIter(samples.get()));
      for_each_iterated(iterator.get(), parse);
    }
  }
}

// An iterable of (signal, value, timestamp).
void collect_iterable_steps(Monitor& monitor, PyObject* steps, std::vector<Step<double>>& parsed) {
  // Each item must be a tuple of exactly three items, and its signal and number conversions raise
  // their own errors.
  const auto parse = [&monitor, &parsed](PyObject* item) {
    if (!is_tuple_of(item, 3)) raise(PyExc_ValueError, shape_error_iterable);
    const Name signal = signal_of(monitor, PyTuple_GET_ITEM(item, 0));
    const double value = number_of(PyTuple_GET_ITEM(item, 1));
    const double seconds = number_of(PyTuple_GET_ITEM(item, 2));
    parsed.push_back(input_step(signal, value, seconds));
  };
  // For an exact list or tuple, the items are walked directly; any other object goes through the
  // iterator protocol.
  reserve_for(parsed, steps);
  if (for_each_listed(steps, parse)) return;
  const Ref iterator = Ref::steal(PyObject_GetIter(steps));
  // A `steps` object that is neither a dict nor iterable, such as an int, becomes a ValueError
  // with `batch_error`, unless the pending error is not an ordinary one.
  if (!iterator) {
    clear_ordinary_error();
    raise(PyExc_ValueError, batch_error);
  }
  for_each_iterated(iterator.get(), parse);
}

// Parses the whole batch before anything is fed, so a malformed one leaves the core untouched.
std::vector<Step<double>> collect_batch_steps(Monitor& monitor, PyObject* steps) {
  std::vector<Step<double>> parsed;
  // Dicts, subclasses included, are checked first. Iterating a dict would yield only its keys.
  if (PyDict_Check(steps)) {
    collect_dict_steps(monitor, steps, parsed);
  } else {
    collect_iterable_steps(monitor, steps, parsed);
  }
  return parsed;
}

constexpr Signature<1> update_batch_signature{"Monitor.update_batch()", {"steps"}};

Ref update_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = bind(update_batch_signature, args, nargs, kwnames);
  const ExclusiveMonitor monitor(instance_of<MonitorClass>(self));
  Monitor& native = monitor.value();
  // All steps are parsed before the core is touched, and the parsed vector is then moved into the
  // core's batch call.
  std::vector<Step<double>> parsed = collect_batch_steps(native, bound[0]);
  return feed(native, [&parsed](auto& core) { return core.update_batch(std::move(parsed)); });
}

// The exclusive view is needed because resetting changes the core. The call returns None.
Ref reset(PyObject* self, PyObject*) {
  const ExclusiveMonitor monitor(instance_of<MonitorClass>(self));
  std::visit([](auto& core) { core.reset(); }, monitor.value().inner);
  return new_none();
}

// --- Accessors --------------------------------------------------------------------------

SharedMonitor shared_receiver(PyObject* self) {
  // Used by the accessors that only read the monitor.
  return SharedMonitor(instance_of<MonitorClass>(self));
}

// Runs `body` on the root operator, whatever its output type.
template <class Body>
decltype(auto) visit_root(const Monitor& monitor, Body&& body) {
  // `decltype(auto)` passes on the body's return type as it is, void included, for every
  // alternative.
  return std::visit([&body](const auto& core) -> decltype(auto) { return body(core.root()); },
                    monitor.inner);
}

Ref get_signal_identifiers(PyObject* self, PyObject*) {
  // The lock is exclusive even though this is an accessor, because the call may change the core's
  // cached signal sets.
  const ExclusiveMonitor monitor(instance_of<MonitorClass>(self));
  // The call may refresh the signal sets that binary and until operators keep.
  const korvo::SignalSet signals = std::visit(
      [](auto& core) { return core.root().get_signal_identifiers(); }, monitor.value().inner);
  // Each name becomes a str. A failing `PySet_Add` throws, and the partly filled set is released
  // with its `Ref`.
  Ref set = checked(PySet_New(nullptr));
  for (const Name signal : signals) {
    require(PySet_Add(set.get(), new_str(signal.view()).get()));
  }
  return set;
}

Ref get_variables(PyObject* self, PyObject*) {
  const SharedMonitor monitor = shared_receiver(self);
  // Returns a new `Variables` object built from the monitor's own copy of the map.
  return new_variables(monitor.value().variables);
}

Ref get_specification(PyObject* self, PyObject*) {
  const SharedMonitor monitor = shared_receiver(self);
  std::string text;
  visit_root(monitor.value(), [&text](const auto& root) { root.fmt(text); });
  return new_str(text);
}

Ref get_temporal_depth(PyObject* self, PyObject*) {
  const SharedMonitor monitor = shared_receiver(self);
  const Duration depth =
      visit_root(monitor.value(), [](const auto& root) { return root.get_max_lookahead(); });
  // The root's maximum lookahead, given in seconds as a float.
  return new_float(depth.as_secs_f64());
}

Ref get_algorithm(PyObject* self, PyObject*) {
  const SharedMonitor monitor = shared_receiver(self);
  return new_str(monitor.value().algorithm);
}

Ref get_semantics(PyObject* self, PyObject*) {
  const SharedMonitor monitor = shared_receiver(self);
  return new_str(monitor.value().semantics);
}

Ref get_signal_interpolation(PyObject* self, PyObject*) {
  const SharedMonitor monitor = shared_receiver(self);
  return new_str(monitor.value().signal_interpolation);
}

Ref get_synchronization_strategy(PyObject* self, PyObject*) {
  const SharedMonitor monitor = shared_receiver(self);
  // The warning comes first. When warnings are errors, the call fails before it answers.
  require(PyErr_WarnEx(PyExc_DeprecationWarning,
                       "get_synchronization_strategy() is deprecated; use "
                       "get_signal_interpolation()",
                       1));
  return new_str(monitor.value().signal_interpolation);
}

Ref monitor_str(PyObject* self) {
  const SharedMonitor monitor = shared_receiver(self);
  std::string text;
  std::visit([&text](const auto& core) { core.fmt(text); }, monitor.value().inner);
  return new_str(text);
}

// Shows the option texts exactly as they were given at construction.
Ref monitor_repr(PyObject* self) {
  const SharedMonitor monitor = shared_receiver(self);
  const Monitor& native = monitor.value();
  std::string text = "Monitor(semantics='";
  text += native.semantics;
  text += "', algorithm='";
  text += native.algorithm;
  text += "', signal_interpolation='";
  text += native.signal_interpolation;
  text += "')";
  return new_str(text);
}

constexpr int keyword_flags = METH_FASTCALL | METH_KEYWORDS;

// The update methods take fast calls with keywords, while the accessors and `reset` take no
// arguments.
PyMethodDef monitor_methods[] = {
    {"update", as_cfunction(&Entry<update>::call), keyword_flags,
     "update($self, signal, value, timestamp)\n--\n\n"},
    {"get_signal_identifiers", as_cfunction(&Entry<get_signal_identifiers>::call), METH_NOARGS,
     "get_signal_identifiers($self)\n--\n\n"},
    {"get_variables", as_cfunction(&Entry<get_variables>::call), METH_NOARGS,
     "get_variables($self)\n--\n\n"},
    {"get_specification", as_cfunction(&Entry<get_specification>::call), METH_NOARGS,
     "get_specification($self)\n--\n\n"},
    {"get_algorithm", as_cfunction(&Entry<get_algorithm>::call), METH_NOARGS,
     "get_algorithm($self)\n--\n\n"},
    {"get_semantics", as_cfunction(&Entry<get_semantics>::call), METH_NOARGS,
     "get_semantics($self)\n--\n\n"},
    {"get_synchronization_strategy", as_cfunction(&Entry<get_synchronization_strategy>::call),
     METH_NOARGS,
     "get_synchronization_strategy($self)\n--\n\n"
     "Deprecated alias for [`Monitor::get_signal_interpolation`].\n\n"
     "Reports the interpolation in force, so it answers \"ZeroOrderHold\" or \"Linear\" and\n"
     "never \"None\", whichever spelling the monitor was built with."},
    {"get_signal_interpolation", as_cfunction(&Entry<get_signal_interpolation>::call), METH_NOARGS,
     "get_signal_interpolation($self)\n--\n\n"},
    {"get_temporal_depth", as_cfunction(&Entry<get_temporal_depth>::call), METH_NOARGS,
     "get_temporal_depth($self)\n--\n\n"},
    {"update_batch", as_cfunction(&Entry<update_batch>::call), keyword_flags,
     "update_batch($self, steps)\n--\n\n"},
    {"reset", as_cfunction(&Entry<reset>::call), METH_NOARGS,
     "reset($self)\n--\n\n"
     "Resets the monitor to its initial state, clearing all internal caches and\n"
     "evaluation buffers. The formula, semantics, algorithm, signal\n"
     "interpolation, and variables are preserved.\n\n"
     "Use this to reuse a monitor across multiple independent traces without\n"
     "rebuilding it from scratch.\n\n"
     "Example:\n"
     "    >>> monitor = Monitor(formula)\n"
     "    >>> for signal, value, ts in trace_1:\n"
     "    ...     monitor.update(signal, value, ts)\n"
     "    >>> monitor.reset()\n"
     "    >>> for signal, value, ts in trace_2:\n"
     "    ...     monitor.update(signal, value, ts)"},
    {nullptr, nullptr, 0, nullptr},
};

// `Entry<monitor_new>::call` has the `newfunc` signature that `Py_tp_new` expects. The docstring
// is const_cast because a slot stores a plain `void*`.
PyType_Slot monitor_slots[] = {
    {Py_tp_new, as_slot(&Entry<monitor_new>::call)},
    {Py_tp_dealloc, as_slot(&dealloc_object<MonitorClass>)},
    {Py_tp_str, as_slot(&Entry<monitor_str>::call)},
    {Py_tp_repr, as_slot(&Entry<monitor_repr>::call)},
    {Py_tp_methods, monitor_methods},
    {Py_tp_doc,
     const_cast<char*>(
         "Monitor(formula, semantics=\"DelayedQuantitative\", algorithm=\"Incremental\", "
         "synchronization=None, signal_interpolation=None, variables=None, "
         "init_signals=None)\n--\n\n")},
    {0, nullptr},
};

// As with `Formula`, no `Py_TPFLAGS_BASETYPE` is set, so `Monitor` cannot be subclassed from
// Python.
PyType_Spec monitor_spec = {
    "korvo_python.korvo_python.Monitor",
    static_cast<int>(sizeof(MonitorObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    monitor_slots,
};

}  // namespace

// Made on the first call and returned unchanged by every later call.
PyTypeObject* MonitorClass::type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = make_type(monitor_spec);
  return type;
}

}  // namespace korvo_python
