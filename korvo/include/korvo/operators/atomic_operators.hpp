// The leaf of every incremental operator tree: one predicate over one input signal.
//
// `Predicate` is the condition (a strict comparison of a signal with a constant or with a
// variable read from the shared `Variables` map at every sample, or a constant truth).
// `Atomic<T>` turns each sample of its signal into the predicate's value in the output type T:
// the truth of the comparison for bool, the robustness (signed distance to the threshold) for
// double, and the degenerate interval (rho, rho) for RobustnessInterval.
//
// With linear interpolation on, `Atomic` also reports the instant at which the straight line
// between two consecutive samples crosses the threshold, so that parents see the change of truth
// value at the crossing rather than at the next sample: a rising crossing is reported one
// nanosecond after the computed instant, a falling one at the instant itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/operator.hpp"
#include "korvo/robustness.hpp"
#include "korvo/variables.hpp"

namespace korvo {

class Predicate {
 public:
  struct LessThan {
    Name signal;
    double value;
  };
  struct GreaterThan {
    Name signal;
    double value;
  };
  struct LessThanVar {
    Name signal;
    Name variable;
    Variables variables;
  };
  struct GreaterThanVar {
    Name signal;
    Name variable;
    Variables variables;
  };
  struct True {};
  struct False {};
  using Kind = std::variant<LessThan, GreaterThan, LessThanVar, GreaterThanVar, True, False>;

  explicit Predicate(Kind kind) : kind_(std::move(kind)) {}
  static Predicate less_than(Name signal, double value) {
    return Predicate(LessThan{signal, value});
  }
  static Predicate greater_than(Name signal, double value) {
    return Predicate(GreaterThan{signal, value});
  }
  static Predicate less_than_var(Name signal, Name variable, Variables variables) {
    return Predicate(LessThanVar{signal, variable, std::move(variables)});
  }
  static Predicate greater_than_var(Name signal, Name variable, Variables variables) {
    return Predicate(GreaterThanVar{signal, variable, std::move(variables)});
  }
  static Predicate true_() { return Predicate(True{}); }
  static Predicate false_() { return Predicate(False{}); }

  const Kind& kind() const { return kind_; }
  // True and False: no signal, no threshold.
  bool is_constant() const { return kind_.index() >= 4; }
  // The compared signal; the empty name for True and False.
  Name signal() const;
  // Whether the comparison is `>` (GreaterThan, GreaterThanVar).
  bool is_greater() const { return kind_.index() == 1 || kind_.index() == 3; }
  // Whether the threshold is a variable's value (LessThanVar, GreaterThanVar).
  bool reads_variable() const { return kind_.index() == 2 || kind_.index() == 3; }
  // The constant, or the variable's current value; stops with "Variable '{}' not found in
  // context" when the variable is missing. Not meaningful for True and False.
  double threshold() const;
  // Whether the predicate holds for a sample value (strict; NaN never holds).
  bool holds(double value) const;
  // Appends "x < 2", "x > $lim", "True", ...
  void fmt(std::string& out) const;

 private:
  Kind kind_;
};

template <class T>
class Atomic final : public StlOperator<T> {
 public:
  using typename StlOperator<T>::Output;

  // `linear` switches on threshold-crossing steps; it is ignored for True and False.
  explicit Atomic(Predicate predicate, bool linear = false);

  OperatorPtr<T> clone() const override;
  void fmt(std::string& out) const override;
  SignalSet get_signal_identifiers() override;
  void update(const Step<double>& in, Output& out) override;
  Duration get_max_lookahead() const override { return Duration::zero(); }
  Reach reach() const override { return {Duration::zero(), Duration::zero()}; }
  void reset() override;
  std::optional<Duration> known_through() const override { return std::nullopt; }
  std::size_t total_size() const override { return sizeof(*this); }

  const Predicate& predicate() const { return predicate_; }
  bool linear() const { return linear_; }

 private:
  // `update` for constants, variables, names in other storage, and crossings.
  [[gnu::noinline]] void update_general(const Step<double>& in, Output& out);
  [[gnu::noinline]] void update_linear(const Step<double>& in, Output& out);

  Predicate predicate_;
  // Read from the predicate once, for the per-step path: its signal, its direction, and its
  // constant (or that it reads a variable, which is read afresh at every step).
  Name signal_;
  double constant_ = 0.0;
  bool greater_ = false;
  bool reads_variable_ = false;
  // A comparison with a constant without crossings: the common case, taken inline.
  bool plain_ = false;
  std::optional<Duration> last_timestamp_;
  double last_value_ = 0.0;
  bool linear_;
  bool last_on_threshold_ = false;
};

namespace atomic_operators {
// The instant at which the line from (ta, va) to (tb, vb) reaches `threshold`, if it lies
// strictly between ta and tb after rounding to the nanosecond; absent for a non-finite slope
// fraction or tb before ta.
std::optional<Duration> crossing_time(Duration ta, Duration tb, double va, double vb,
                                      double threshold);
}  // namespace atomic_operators

extern template class Atomic<bool>;
extern template class Atomic<double>;
extern template class Atomic<RobustnessInterval>;

}  // namespace korvo
