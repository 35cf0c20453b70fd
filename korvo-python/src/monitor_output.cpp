#include "monitor_output.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/stop.hpp"

namespace korvo_python {
namespace {

using korvo::Duration;
using korvo::RobustnessInterval;
using korvo::Step;
using SharedOutput = Shared<MonitorOutputClass>;

SharedOutput receiver(PyObject* self) {
  return SharedOutput(instance_of<MonitorOutputClass>(self));
}

// Runs `body` on the core result, whatever its output type.
template <class Body>
decltype(auto) visit_output(const SharedOutput& output, Body&& body) {
  return std::visit(std::forward<Body>(body), output.value().output);
}

Ref new_time(Duration time) { return new_float(time.as_secs_f64()); }

// A tuple of two new items. Its items are floats, bools or such tuples, which can be part of no
// reference cycle, so the tuple is taken off the collector's lists at once, as the collector
// itself would at its first pass over it.
Ref new_pair(Ref first, Ref second) {
  Ref pair = checked(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, first.release());
  PyTuple_SET_ITEM(pair.get(), 1, second.release());
  PyObject_GC_UnTrack(pair.get());
  return pair;
}

Ref new_value(bool value) { return new_bool(value); }
Ref new_value(double value) { return new_float(value); }
Ref new_value(RobustnessInterval value) {
  return new_pair(new_float(value.lower), new_float(value.upper));
}

// The value objects of a run of outputs: a value equal bit for bit to the one before it (the
// sign of zero and a NaN's payload included) shares its object, as robustness over windows
// often stays the same for long runs. Floats and pairs of floats are immutable, so no reader
// can tell a shared one from a copy but by identity.
template <class T>
class ValueObjects {
 public:
  Ref of(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return new_bool(value);
    } else {
      if (!last_ || !same_bits(value, last_value_)) {
        last_ = new_value(value);
        last_value_ = value;
      }
      return Ref::borrow(last_.get());
    }
  }

 private:
  static bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }
  static bool same_bits(RobustnessInterval a, RobustnessInterval b) {
    return same_bits(a.lower, b.lower) && same_bits(a.upper, b.upper);
  }

  T last_value_{};
  Ref last_;
};

// The dict keys, each made on first use and kept for the life of the process.
enum class Key {
  input_signal,
  input_timestamp,
  input_value,
  evaluations,
  sync_step_signal,
  sync_step_timestamp,
  sync_step_value,
  outputs,
  timestamp,
  value,
  count
};

PyObject* key(Key which) {
  static constexpr const char* texts[] = {
      "input_signal",        "input_timestamp", "input_value", "evaluations", "sync_step_signal",
      "sync_step_timestamp", "sync_step_value", "outputs",     "timestamp",   "value"};
  static_assert(std::size(texts) == static_cast<std::size_t>(Key::count));
  static PyObject* made[std::size(texts)] = {};
  PyObject*& slot = made[static_cast<std::size_t>(which)];
  if (slot == nullptr) slot = require(PyUnicode_InternFromString(texts[static_cast<int>(which)]));
  return slot;
}

void set_item(PyObject* dict, Key which, Ref value) {
  require(PyDict_SetItem(dict, key(which), value.get()));
}

// Holds the cyclic collector off while a result's dicts and lists are built. No Python code runs
// meanwhile and nothing built can be part of a cycle yet; left on, the collector would walk
// the growing result again and again, each pass longer than the last.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The signal's text as a str: a run of evaluations of one signal shares one new str.
class SignalTexts {
 public:
  PyObject* text_of(korvo::Name signal) {
    if (!text_ || signal.data() != last_.data() || signal.size() != last_.size()) {
      text_ = new_str(signal.view());
      last_ = signal;
    }
    return text_.get();
  }

 private:
  korvo::Name last_;
  Ref text_;
};

// Appends the (signal, timestamp, value) entries of an input or synchronised step.
void set_step_items(PyObject* dict, const Step<double>& step, Ref signal, Key signal_key,
                    Key timestamp_key, Key value_key) {
  set_item(dict, signal_key, std::move(signal));
  set_item(dict, timestamp_key, new_time(step.timestamp));
  set_item(dict, value_key, new_float(step.value));
}

template <class T>
Ref output_dict(const korvo::OutputPoint<T>& point) {
  Ref dict = checked(PyDict_New());
  set_item(dict.get(), Key::timestamp, new_time(point.timestamp));
  set_item(dict.get(), Key::value, new_value(point.value));
  return dict;
}

template <class T>
Ref evaluation_dict(const korvo::Evaluations<T>& evaluations, std::size_t i, SignalTexts& signals) {
  const Step<double>& sync_step = evaluations.sync_step(i);
  Ref dict = checked(PyDict_New());
  set_step_items(dict.get(), sync_step, Ref::borrow(signals.text_of(sync_step.signal)),
                 Key::sync_step_signal, Key::sync_step_timestamp, Key::sync_step_value);
  const korvo::OutputPoint<T>* const points = evaluations.outputs().data();
  const std::size_t first = evaluations.output_begin(i);
  const std::size_t count = evaluations.output_end(i) - first;
  Ref outputs = checked(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t k = 0; k < count; ++k) {
    PyList_SET_ITEM(outputs.get(), static_cast<Py_ssize_t>(k),
                    output_dict(points[first + k]).release());
  }
  set_item(dict.get(), Key::outputs, std::move(outputs));
  return dict;
}

template <class T>
Ref to_dict_of(const korvo::MonitorOutput<T>& output) {
  const CollectorPause pause;
  Ref dict = checked(PyDict_New());
  if (output.input) {
    set_step_items(dict.get(), *output.input, new_str(output.input->signal.view()),
                   Key::input_signal, Key::input_timestamp, Key::input_value);
  } else {
    set_item(dict.get(), Key::input_signal, new_none());
    set_item(dict.get(), Key::input_timestamp, new_none());
    set_item(dict.get(), Key::input_value, new_none());
  }
  const korvo::Evaluations<T>& evaluations = output.evaluations;
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(evaluations.size())));
  SignalTexts signals;
  for (std::size_t i = 0; i < evaluations.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    evaluation_dict(evaluations, i, signals).release());
  }
  set_item(dict.get(), Key::evaluations, std::move(list));
  return dict;
}

// One pass over the outputs when they already ascend once per timestamp, as they do but for
// late data and refinements.
template <class T>
Ref verdicts_of(const korvo::MonitorOutput<T>& output) {
  const korvo::VerdictPoints<T> verdicts = output.verdict_points();
  const std::span<const korvo::OutputPoint<T>> points = verdicts.points();
  const CollectorPause pause;
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(points.size())));
  ValueObjects<T> values;
  for (std::size_t i = 0; i < points.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    new_pair(new_time(points[i].timestamp), values.of(points[i].value)).release());
  }
  return list;
}

Ref to_dict(PyObject* self, PyObject*) {
  const SharedOutput output = receiver(self);
  return visit_output(output, [](const auto& core) { return to_dict_of(core); });
}

Ref has_verdicts(PyObject* self, PyObject*) {
  const SharedOutput output = receiver(self);
  return new_bool(
      visit_output(output, [](const auto& core) { return !core.evaluations.outputs().empty(); }));
}

Ref total_raw_outputs(PyObject* self, PyObject*) {
  const SharedOutput output = receiver(self);
  const std::size_t total =
      visit_output(output, [](const auto& core) { return core.evaluations.outputs().size(); });
  return checked(PyLong_FromSize_t(total));
}

Ref is_pending(PyObject* self, PyObject*) {
  const SharedOutput output = receiver(self);
  return new_bool(visit_output(output, [](const auto& core) { return core.evaluations.empty(); }));
}

Ref verdicts(PyObject* self, PyObject*) {
  const SharedOutput output = receiver(self);
  return visit_output(output, [](const auto& core) { return verdicts_of(core); });
}

// Properties: the input step's fields, or None for an empty batch.

template <Ref (*Field)(const Step<double>&)>
Ref input_field(PyObject* self, void*) {
  const SharedOutput output = receiver(self);
  return visit_output(
      output, [](const auto& core) { return core.input ? Field(*core.input) : new_none(); });
}

Ref signal_of(const Step<double>& step) { return new_str(step.signal.view()); }
Ref timestamp_of(const Step<double>& step) { return new_time(step.timestamp); }
Ref value_of(const Step<double>& step) { return new_float(step.value); }

// Printed forms: the verdict text and the structure text.

Ref output_str(PyObject* self) {
  const SharedOutput output = receiver(self);
  std::string text;
  visit_output(output, [&text](const auto& core) { core.fmt(text); });
  return new_str(text);
}

Ref output_repr(PyObject* self) {
  const SharedOutput output = receiver(self);
  std::string text;
  visit_output(output, [&text](const auto& core) { core.debug_fmt(text); });
  return new_str(text);
}

// The deprecated aliases call the same functions as the methods they name; they say so only
// in their documents and issue no warning.
PyMethodDef output_methods[] = {
    {"to_dict", as_cfunction(&Entry<to_dict>::call), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {"has_verdicts", as_cfunction(&Entry<has_verdicts>::call), METH_NOARGS,
     "has_verdicts($self)\n--\n\n"},
    {"total_raw_outputs", as_cfunction(&Entry<total_raw_outputs>::call), METH_NOARGS,
     "total_raw_outputs($self)\n--\n\n"},
    {"is_pending", as_cfunction(&Entry<is_pending>::call), METH_NOARGS,
     "is_pending($self)\n--\n\n"},
    {"has_outputs", as_cfunction(&Entry<has_verdicts>::call), METH_NOARGS,
     "has_outputs($self)\n--\n\nDeprecated: use has_verdicts() instead."},
    {"total_outputs", as_cfunction(&Entry<total_raw_outputs>::call), METH_NOARGS,
     "total_outputs($self)\n--\n\nDeprecated: use total_raw_outputs() instead."},
    {"is_empty", as_cfunction(&Entry<is_pending>::call), METH_NOARGS,
     "is_empty($self)\n--\n\nDeprecated: use is_pending() instead."},
    {"verdicts", as_cfunction(&Entry<verdicts>::call), METH_NOARGS, "verdicts($self)\n--\n\n"},
    {"finalize", as_cfunction(&Entry<verdicts>::call), METH_NOARGS,
     "finalize($self)\n--\n\nDeprecated: use verdicts() instead."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef output_properties[] = {
    {"input_signal", &Entry<input_field<signal_of>>::call, nullptr,
     "Signal name of the last input step, or `None` for an empty batch.", nullptr},
    {"input_timestamp", &Entry<input_field<timestamp_of>>::call, nullptr,
     "Timestamp of the last input step, or `None` for an empty batch.", nullptr},
    {"input_value", &Entry<input_field<value_of>>::call, nullptr,
     "Value of the last input step, or `None` for an empty batch.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot output_slots[] = {
    {Py_tp_dealloc, as_slot(&dealloc_object<MonitorOutputClass>)},
    {Py_tp_str, as_slot(&Entry<output_str>::call)},
    {Py_tp_repr, as_slot(&Entry<output_repr>::call)},
    {Py_tp_methods, output_methods},
    {Py_tp_getset, output_properties},
    {0, nullptr},
};

PyType_Spec output_spec = {
    "korvo_python.korvo_python.MonitorOutput",
    static_cast<int>(sizeof(MonitorOutputObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    output_slots,
};

}  // namespace

PyTypeObject* MonitorOutputClass::type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = make_type(output_spec);
  return type;
}

}  // namespace korvo_python
