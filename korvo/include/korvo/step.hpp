// `Step<T>`: one time-stamped value, an input sample (T = double) or an operator output.
#pragma once

#include <string>

#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/text_forms.hpp"

namespace korvo {

template <class T>
struct Step {
  Name signal;
  T value{};
  Duration timestamp;
  // Exclusive end of the span in which `value` holds; producers always set the open end.
  Duration hold_until = Duration::open_end();
};

// Debug form: Step { signal: "x", value: 1.5, timestamp: 2.25s } (hold_until is not shown).
template <class T>
void write_debug_step(std::string& out, const Step<T>& step) {
  out += "Step { signal: ";
  write_debug_string(out, step.signal.view());
  out += ", value: ";
  write_debug_value(out, step.value);
  out += ", timestamp: ";
  write_debug_duration(out, step.timestamp);
  out += " }";
}

}  // namespace korvo
