/*
 * Compares one signal against a constant or a named variable, or yields constant True or False,
 * and turns each input step into an output step holding the truth value, the robustness, or an
 * exact robustness interval. update takes an inline path for a plain constant comparison whose
 * step name shares storage with the operator's own. Every other case goes to update_general, which
 * outputs constants for True and False, ignores other signals, and hands linear operators to
 * update_linear. That path keeps the previous sample to add an output at the interpolated
 * threshold crossing, and reset forgets it.
 */
#include "korvo/operators/atomic_operators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "korvo/formula_definition.hpp"
#include "korvo/formula_text.hpp"
#include "korvo/stop.hpp"

namespace korvo {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// The smallest step used to place a value just after a time.
constexpr Duration one_nanosecond = Duration::from_nanos(1);
// 2^64 seconds: the first float product that no Duration can hold.
constexpr double duration_limit_secs = 18446744073709551616.0;

// Strict in both directions: a value equal to the threshold fails either comparison.
bool compare(bool greater, double value, double threshold) {
  return greater ? value > threshold : value < threshold;
}

// The output value of a sample: the comparison itself for truth values (not the sign of rho,
// which differs at zero), the robustness otherwise.
template <class T>
T atomic_value(double robustness, bool holds);
template <>
bool atomic_value<bool>(double, bool holds) {
  return holds;
}
template <>
double atomic_value<double>(double robustness, bool) {
  return robustness;
}
template <>
RobustnessInterval atomic_value<RobustnessInterval>(double robustness, bool) {
  return {robustness, robustness};
}

// The output value of sample v against a threshold.
template <class T>
[[gnu::always_inline]] inline T sample_value(double v, double threshold, bool greater) {
  // Robustness is the signed distance to the threshold: with greater, v = 3 against 5 gives -2 and
  // false; v = 5 gives 0 and still false.
  return atomic_value<T>(greater ? v - threshold : threshold - v, compare(greater, v, threshold));
}

[[noreturn]] void missing_variable(Name variable) {
  std::string message = "Variable '";
  message += variable.view();
  message += "' not found in context";
  stop(std::move(message));
}

// Stops with a message naming the variable when the context has no value for it.
double read_variable(const Variables& variables, Name variable) {
  const std::optional<double> value = variables.get(variable.view());
  if (!value) missing_variable(variable);
  return *value;
}

}  // namespace

// Alternatives 0 to 3 are the four comparisons; True and False have no signal and give an empty
// Name.
Name Predicate::signal() const {
  switch (kind_.index()) {
    case 0:
      return std::get<LessThan>(kind_).signal;
    case 1:
      return std::get<GreaterThan>(kind_).signal;
    case 2:
      return std::get<LessThanVar>(kind_).signal;
    case 3:
      return std::get<GreaterThanVar>(kind_).signal;
    default:
      return Name();
  }
}

// A variable comparison reads the variable on every call, so a changed value is seen and a missing
// one stops; True and False give 0.0.
double Predicate::threshold() const {
  switch (kind_.index()) {
    case 0:
      return std::get<LessThan>(kind_).value;
    case 1:
      return std::get<GreaterThan>(kind_).value;
    case 2: {
      const auto& p = std::get<LessThanVar>(kind_);
      return read_variable(p.variables, p.variable);
    }
    case 3: {
      const auto& p = std::get<GreaterThanVar>(kind_);
      return read_variable(p.variables, p.variable);
    }
    default:
      return 0.0;
  }
}

bool Predicate::holds(double value) const {
  if (std::holds_alternative<True>(kind_)) return true;
  if (std::holds_alternative<False>(kind_)) return false;
  return compare(is_greater(), value, threshold());
}

// Variable comparisons are written with the variable's name, so formatting never reads its value.
void Predicate::fmt(std::string& out) const {
  switch (kind_.index()) {
    case 0:
    case 1:
      formula_text::write_comparison(out, signal(), is_greater(), threshold());
      break;
    case 2:
      formula_text::write_variable_comparison(out, signal(), false,
                                              std::get<LessThanVar>(kind_).variable);
      break;
    case 3:
      formula_text::write_variable_comparison(out, signal(), true,
                                              std::get<GreaterThanVar>(kind_).variable);
      break;
    case 4:
      out += "True";
      break;
    default:
      out += "False";
      break;
  }
}

namespace atomic_operators {

// Linear interpolation between two samples. With ta = 0 s, tb = 2 s, va = 1, vb = 3 and threshold
// 2, the fraction is 0.5 and the crossing 1 s. No crossing is given when tb is before ta, when va
// equals vb (the fraction is infinite or NaN), or when it lands on either endpoint.
std::optional<Duration> crossing_time(Duration ta, Duration tb, double va, double vb,
                                      double threshold) {
  const std::optional<Duration> span = checked_sub(tb, ta);
  if (!span) return std::nullopt;
  double fraction = (threshold - va) / (vb - va);
  if (!std::isfinite(fraction)) return std::nullopt;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const double offset_secs = fraction * span->as_secs_f64();
  // The conversion would stop beyond the largest duration; here that only means no crossing.
  if (!(offset_secs < duration_limit_secs)) return std::nullopt;
  // Rounding in the conversion can land on ta or tb, hence the strict check below.
  const Duration crossing = ta + Duration::from_secs_f64(offset_secs);
  if (ta < crossing && crossing < tb) return crossing;
  return std::nullopt;
}

}  // namespace atomic_operators

// Linear interpolation applies only to comparisons; a constant comparison caches its threshold,
// while a variable one reads it at each step.
template <class T>
Atomic<T>::Atomic(Predicate predicate, bool linear)
    : StlOperator<T>(false),
      predicate_(std::move(predicate)),
      signal_(predicate_.signal()),
      greater_(predicate_.is_greater()),
      reads_variable_(predicate_.reads_variable()),
      linear_(linear && !predicate_.is_constant()) {
  if (!predicate_.is_constant() && !reads_variable_) constant_ = predicate_.threshold();
  // Marks the case update handles inline: a constant threshold without interpolation.
  plain_ = !predicate_.is_constant() && !reads_variable_ && !linear_;
}

template <class T>
OperatorPtr<T> Atomic<T>::clone() const {
  return std::make_unique<Atomic<T>>(*this);
}

template <class T>
void Atomic<T>::fmt(std::string& out) const {
  predicate_.fmt(out);
}

template <class T>
SignalSet Atomic<T>::get_signal_identifiers() {
  // True and False depend on no signal.
  if (predicate_.is_constant()) return {};
  return {predicate_.signal()};
}

template <class T>
void Atomic<T>::update(const Step<double>& in, Output& out) {
  // The common case, a comparison with a constant, stays small: every other case and a name
  // that is not the same storage go out of line.
  if (!plain_ || in.signal.data() != signal_.data() || in.signal.size() != signal_.size())
      [[unlikely]] {
    return update_general(in, out);
  }
  append_output(out, sample_value<T>(in.value, constant_, greater_), in.timestamp);
}

template <class T>
void Atomic<T>::update_general(const Step<double>& in, Output& out) {
  // True and False output on every input step, whatever its signal, with infinite robustness of
  // their sign.
  if (predicate_.is_constant()) {
    const bool truth = std::holds_alternative<Predicate::True>(predicate_.kind());
    out.push_back(output_step(atomic_value<T>(truth ? infinity : -infinity, truth), in.timestamp));
    return;
  }
  // Steps of other signals give no output.
  if (!(in.signal == signal_)) return;
  if (linear_) return update_linear(in, out);
  // Read once: a missing variable stops here.
  const double threshold = reads_variable_ ? predicate_.threshold() : constant_;
  out.push_back(output_step(sample_value<T>(in.value, threshold, greater_), in.timestamp));
}

template <class T>
void Atomic<T>::update_linear(const Step<double>& in, Output& out) {
  // Read once: a missing variable stops here, before any state changes.
  const double threshold = reads_variable_ ? predicate_.threshold() : constant_;
  const bool greater = greater_;
  const double v = in.value;
  const bool holds = compare(greater, v, threshold);
  const T value = sample_value<T>(v, threshold, greater);

  std::optional<Duration> extra;
  if (last_timestamp_) {
    // When the previous sample sat exactly on the threshold, the change happens at that sample and
    // there is no crossing to interpolate.
    if (!last_on_threshold_) {
      // The previous sample is judged against the threshold in force now.
      if (compare(greater, last_value_, threshold) != holds) {
        const std::optional<Duration> crossing = atomic_operators::crossing_time(
            *last_timestamp_, in.timestamp, last_value_, v, threshold);
        if (crossing) {
          // Becoming true: the new value starts one nanosecond after the crossing, and only if
          // that is still before this sample. With greater, threshold 2, (0 s, 1) then (2 s, 3),
          // the outputs are at 1 s + 1 ns and 2 s.
          if (holds) {
            // Exactly at the crossing the strict comparison still fails.
            const Duration after = *crossing + one_nanosecond;
            if (after < in.timestamp) extra = after;
          } else {
            // Becoming false: the comparison already fails at the crossing itself.
            extra = crossing;
          }
        }
      }
    } else if (holds) {
      // The previous sample sat on the threshold: the predicate holds right after it.
      const Duration after = *last_timestamp_ + one_nanosecond;
      if (after < in.timestamp) extra = after;
    }
  }

  // State changes only after the threshold was read, so a stop leaves the last sample intact.
  last_value_ = v;
  last_timestamp_ = in.timestamp;
  last_on_threshold_ = v == threshold;

  // The extra step lies before this sample, so it is pushed first and the outputs stay in time
  // order.
  if (extra) out.push_back(output_step(value, *extra));
  out.push_back(output_step(value, in.timestamp));
}

// The last value needs no clearing: it is read only while a last timestamp is set.
template <class T>
void Atomic<T>::reset() {
  last_timestamp_.reset();
  last_on_threshold_ = false;
}

// Only these three output types are instantiated.
template class Atomic<bool>;
template class Atomic<double>;
template class Atomic<RobustnessInterval>;

}  // namespace korvo
