// A brute-force evaluator of STL written from the textbook definition, for checking the
// incremental operators against.
//
// Time is continuous and every signal is piecewise constant: its value at t is its last sample
// at or before t (zero-order hold) and it is undefined before its first sample. Windows are
// closed. Robustness: x > c is x - c, x < c is c - x, true is +inf and false -inf; not negates;
// and/or are min/max; implication is max(-l, r); F[a, b] is the sup and G[a, b] the inf over
// [t + a, t + b]; phi U[a, b] psi is the sup over t' in [t + a, t + b] of
// min(psi(t'), inf of phi over [t, t']). Min and max are the lattice's: they ignore a NaN
// operand and order -0 below +0, so F or G over a window of NaN values alone is NaN. Truth
// values use the strict comparisons and the boolean operators. A window whose start lies after
// its end is empty (sup -inf, inf +inf).
//
// Every subformula is piecewise constant and right-continuous, and its breakpoints (the times
// at which it may change) can be computed: a comparison's are its signal's sample times; not,
// and, or and implication take their children's; F and G over [a, b] take s - a and s - b for
// the child's breakpoints s; until takes s, s - a and s - b for the breakpoints s of either
// child (negative times dropped). So a sup or inf over a closed window is a max or min over the
// window start and the child breakpoints inside it, and the evaluator is exact: no sampling
// step, Duration arithmetic throughout. Variable predicates are not supported.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/formula_definition.hpp"

namespace korvo::testing {

struct TraceSample {
  Duration time;
  double value = 0.0;

  friend bool operator==(const TraceSample&, const TraceSample&) = default;
};

// Samples per signal, each list strictly ascending in time. Signals iterate in name order.
struct Trace {
  std::map<std::string, std::vector<TraceSample>, std::less<>> signals;

  // Appends a sample; throws std::invalid_argument unless it is later than the signal's last.
  Trace& add(std::string_view signal, Duration time, double value);
  Trace& add(std::string_view signal, double seconds, double value);
  // The zero-order-hold value, or throws std::out_of_range before the signal's first sample
  // (or for a signal the trace does not hold).
  double value_at(std::string_view signal, Duration t) const;
  std::size_t sample_count() const;

  friend bool operator==(const Trace&, const Trace&) = default;
};

// Evaluates one formula over one trace, remembering breakpoints and values per subformula, so
// that many time points cost little. The formula and the trace must outlive the evaluator.
// Evaluation throws std::out_of_range where a signal is undefined and std::invalid_argument for
// a variable predicate.
class TextbookEvaluator {
 public:
  TextbookEvaluator(const FormulaDefinition& formula, const Trace& trace)
      : formula_(formula), trace_(trace) {}

  double robustness(Duration t);
  bool truth(Duration t);
  // The root's breakpoints, ascending and unique.
  const std::vector<Duration>& breakpoints() { return breakpoints_of(formula_); }

 private:
  template <class V>
  V value(const FormulaDefinition& node, Duration t);
  template <class V>
  V compute(const FormulaDefinition& node, Duration t);
  const std::vector<Duration>& breakpoints_of(const FormulaDefinition& node);

  const FormulaDefinition& formula_;
  const Trace& trace_;
  std::map<const FormulaDefinition*, std::vector<Duration>> breakpoints_;
  std::map<std::pair<const FormulaDefinition*, Duration>, double> robustness_memo_;
  std::map<std::pair<const FormulaDefinition*, Duration>, bool> truth_memo_;
};

double textbook_robustness(const FormulaDefinition& formula, const Trace& trace, Duration t);
bool textbook_truth(const FormulaDefinition& formula, const Trace& trace, Duration t);
// Sorted and unique.
std::vector<Duration> textbook_breakpoints(const FormulaDefinition& formula, const Trace& trace);

}  // namespace korvo::testing
