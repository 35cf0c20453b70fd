/*
 * Tests the textbook evaluator four ways: hand-computed robustness and truth for each operator,
 * including window edges, signed zeros and NaN; expected breakpoint lists; throws before a
 * signal's first sample; and, over random formulas and traces, agreement with GridEvaluator, which
 * simply steps through a fixed time grid. A last test replays the recorded regression cases.
 * Formulas are parsed from text and traces built from sample lists in feeding order.
 */
#include "textbook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "operator_harness.hpp"
#include "regression_cases.hpp"
#include "same_value.hpp"

namespace korvo::testing {
namespace {

using F = FormulaDefinition;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

Duration secs(double s) { return Duration::from_secs_f64(s); }

// Bit-for-bit equality of two robustness values, with both in the message.
::testing::AssertionResult same_number(double got, double expected) {
  if (same_value(got, expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << debug_number(got) << ", expected " << debug_number(expected);
}

// Samples are added in the order listed, so each signal's samples must ascend there or Trace::add
// throws; different signals may interleave.
Trace trace_from(const std::vector<SampleSpec>& samples) {
  Trace trace;
  for (const SampleSpec& s : samples) trace.add(s.signal, s.at, s.value);
  return trace;
}

struct ValueCase {
  const char* what;
  const char* formula;
  std::vector<SampleSpec> samples;
  double at;
  double robustness;
  bool truth;
};

// Samples read as signal, value, time in seconds, so {"x", 3, 0} is x = 3 from 0. E.g. in the
// first case x > 1 at 0.5 holds x = 3, giving 3 - 1 = 2; at 1 the new sample already holds, giving
// 0 - 1 = -1.
TEST(TextbookTest, HandComputedValues) {
  const ValueCase cases[] = {
      {"greater: distance above", "x > 1", {{"x", 3, 0}, {"x", 0, 1}}, 0.5, 2, true},
      {"greater: the sample at t holds", "x > 1", {{"x", 3, 0}, {"x", 0, 1}}, 1, -1, false},
      {"less: on the threshold is 0 and false", "x < 1", {{"x", 1, 0}}, 0, 0, false},
      {"greater: on the threshold is 0 and false", "x > 1", {{"x", 1, 0}}, 3, 0, false},
      {"less: distance below", "x < 1", {{"x", -0.5, 0}}, 0, 1.5, true},
      {"true", "true", {{"x", 0, 0}}, 0, inf, true},
      {"false", "false", {{"x", 0, 0}}, 0, -inf, false},
      {"not", "!(x > 1)", {{"x", 3, 0}}, 0, -2, false},
      {"and: minimum", "(x > 0) && (y < 1)", {{"x", 2, 0}, {"y", 0.5, 0}}, 0, 0.5, true},
      {"and: one side false", "(x > 0) && (y < 1)", {{"x", 2, 0}, {"y", 1.5, 0}}, 0, -0.5, false},
      {"or: maximum", "(x > 0) || (y > 0)", {{"x", -1, 0}, {"y", -3, 0}}, 0, -1, false},
      {"implies: premise true", "(x > 0) -> (y > 0)", {{"x", 2, 0}, {"y", -1, 0}}, 0, -1, false},
      {"implies: premise false", "(x > 0) -> (y > 0)", {{"x", -1, 0}, {"y", -5, 0}}, 0, 1, true},
      {"F: a change exactly at t + b is inside",
       "F[1, 2](x > 0)",
       {{"x", -1, 0}, {"x", 1, 3}},
       1,
       1,
       true},
      {"F: a change just after t + b is outside",
       "F[1, 2](x > 0)",
       {{"x", -1, 0}, {"x", 1, 3}},
       0.75,
       -1,
       false},
      {"F: a change exactly at t + a hides the old value",
       "F[2, 3](x > 0)",
       {{"x", 1, 0}, {"x", -1, 2}},
       0,
       -1,
       false},
      {"F: a change after t + a keeps the held value",
       "F[2, 3](x > 0)",
       {{"x", 1, 0}, {"x", -1, 2.25}},
       0,
       1,
       true},
      {"F: the largest value in the window",
       "F[0, 2](x > 0)",
       {{"x", -1, 0}, {"x", 2, 0.5}, {"x", 1, 1}, {"x", 3, 2.5}},
       0,
       2,
       true},
      {"G: a change exactly at t + b is inside",
       "G[1, 2](x > 0)",
       {{"x", 1, 0}, {"x", -1, 3}},
       1,
       -1,
       false},
      {"G: a change just after t + b is outside",
       "G[1, 2](x > 0)",
       {{"x", 1, 0}, {"x", -1, 3}},
       0.75,
       1,
       true},
      {"G: a change exactly at t + a hides the old value",
       "G[1, 2](x > 0)",
       {{"x", -1, 0}, {"x", 1, 1}},
       0,
       1,
       true},
      {"G[0, 0] is the value at t", "G[0, 0](x > 0)", {{"x", -1, 0}, {"x", 2, 1}}, 1, 2, true},
      {"U: the right side true at one breakpoint only",
       "(x > 0) U[1, 2] (y > 0)",
       {{"x", 1, 0}, {"y", -1, 0}, {"y", 1, 1.5}, {"y", -1, 1.75}},
       0,
       1,
       true},
      {"U: the left prefix includes t' itself",
       "(x > 0) U[1, 2] (y > 0)",
       {{"x", 1, 0}, {"y", -1, 0}, {"x", -2, 1.5}, {"y", 1, 1.5}, {"y", -1, 1.75}},
       0,
       -1,
       false},
      {"U: the right side true exactly at the window end",
       "(x > 0) U[1, 2] (y > 0)",
       {{"x", 1, 0}, {"y", -1, 0}, {"y", 1, 2}},
       0,
       1,
       true},
      {"U: the right side true just after the window end",
       "(x > 0) U[1, 2] (y > 0)",
       {{"x", 1, 0}, {"y", -1, 0}, {"y", 1, 2.25}},
       0,
       -1,
       false},
      {"U: the left prefix starts at t, before the window",
       "(x > 0) U[1, 2] (y > 0)",
       {{"x", -1, 0}, {"y", 1, 0}, {"x", 1, 0.5}},
       0,
       -1,
       false},
      {"U: the left prefix from a later t",
       "(x > 0) U[1, 2] (y > 0)",
       {{"x", -1, 0}, {"y", 1, 0}, {"x", 1, 0.5}},
       0.5,
       1,
       true},
      {"U: the best candidate is the minimum of both sides",
       "(x > 0) U[0, 2] (y > 0)",
       {{"x", 3, 0}, {"y", -1, 0}, {"y", 2, 0.5}, {"x", 1, 1}, {"y", 5, 1}},
       0,
       2,
       true},
      {"F over G",
       "F[0, 1](G[0, 1](x > 0))",
       {{"x", -1, 0}, {"x", 1, 0.5}, {"x", -1, 2}},
       0,
       1,
       true},
      {"F over G: the inner window reaches the change",
       "F[0, 1](G[0, 1](x > 0))",
       {{"x", -1, 0}, {"x", 1, 0.5}, {"x", -1, 2}},
       1,
       -1,
       false},
      {"G over F",
       "G[0, 1](F[0, 0.5](x > 0))",
       {{"x", 1, 0}, {"x", -1, 0.25}, {"x", 1, 1}},
       0,
       -1,
       false},
      {"G over F: every inner window reaches a true value",
       "G[0, 1](F[0, 0.5](x > 0))",
       {{"x", 1, 0}, {"x", -1, 0.25}, {"x", 1, 1}},
       0.5,
       1,
       true},
      {"implication over a window",
       "(x > 0) -> (F[0, 1](y > 0))",
       {{"x", 1, 0}, {"y", -2, 0}, {"y", 0.5, 1}},
       0,
       0.5,
       true},
      {"implication over a window that misses",
       "(x > 0) -> (F[0, 1](y > 0))",
       {{"x", 1, 0}, {"y", -2, 0}, {"y", 0.5, 1.25}},
       0,
       -1,
       false},
      // Signed zeros: -0 ranks below +0, whichever side or window position holds it.
      {"greater: -0 on a threshold of 0 is -0", "x > 0", {{"x", -0.0, 0}}, 0, -0.0, false},
      {"less: -0 under a threshold of 0 is +0", "x < 0", {{"x", -0.0, 0}}, 0, 0.0, false},
      {"not: +0 becomes -0", "!(x > 1)", {{"x", 1, 0}}, 0, -0.0, true},
      {"and: -0 on the right", "(x > 0) && (y > 0)", {{"x", 0, 0}, {"y", -0.0, 0}}, 0, -0.0, false},
      {"or: +0 on the right", "(x > 0) || (y > 0)", {{"x", -0.0, 0}, {"y", 0, 0}}, 0, 0.0, false},
      {"implies: -(+0) against +0", "(x > 0) -> (y > 0)", {{"x", 0, 0}, {"y", 0, 0}}, 0, 0.0, true},
      {"G: a +0 after a -0", "G[0, 1](x > 0)", {{"x", -0.0, 0}, {"x", 0, 0.5}}, 0, -0.0, false},
      {"F: a +0 after a -0", "F[0, 1](x > 0)", {{"x", -0.0, 0}, {"x", 0, 0.5}}, 0, 0.0, false},
      {"U: a +0 candidate after a -0 one",
       "(x > 0) U[0, 1] (y > 0)",
       {{"x", 1, 0}, {"y", -0.0, 0}, {"y", 0, 0.5}},
       0,
       0.0,
       false},
      // NaN: the minimum and maximum ignore it; a window of NaN alone is NaN.
      {"and: a NaN side is ignored",
       "(x > 0) && (y < 1)",
       {{"x", nan, 0}, {"y", 0.5, 0}},
       0,
       0.5,
       false},
      {"G: a NaN in the window is ignored",
       "G[0, 1](x > 0)",
       {{"x", 2, 0}, {"x", nan, 0.5}},
       0,
       2,
       false},
      {"F: a window of NaN alone", "F[0, 1](x > 0)", {{"x", nan, 0}}, 0, nan, false},
  };
  for (const ValueCase& c : cases) {
    // Names the case in any failure message from the checks below.
    SCOPED_TRACE(std::string(c.what) + ": " + c.formula);
    const FormulaPtr f = parse_test_formula(c.formula);
    const Trace trace = trace_from(c.samples);
    // Compared exactly, so an expected -0 fails on +0, and NaN is expected where a window holds
    // only NaN.
    EXPECT_TRUE(same_number(textbook_robustness(*f, trace, secs(c.at)), c.robustness));
    EXPECT_EQ(textbook_truth(*f, trace, secs(c.at)), c.truth);
  }
}

// Breakpoints are in seconds. For the until case, x at {0, 1} and y at {2} give s = {0, 1, 2}, s -
// 0.5 = {0.5, 1.5} and s - 1 = {0, 1} once -0.5 and -1 are dropped, so {0, 0.5, 1, 1.5, 2}. A
// signal the formula never reads, like y in the first case, adds none.
TEST(TextbookTest, Breakpoints) {
  struct Case {
    const char* formula;
    std::vector<SampleSpec> samples;
    std::vector<double> breakpoints;
  };
  const Case cases[] = {
      {"x > 0", {{"x", 1, 0}, {"x", 2, 1.5}, {"y", 0, 1}}, {0, 1.5}},
      {"(x > 0) && (y > 0)", {{"x", 1, 0}, {"x", 2, 1.5}, {"y", 0, 1}}, {0, 1, 1.5}},
      {"true", {{"x", 1, 0}}, {}},
      // s - a and s - b; negative times are dropped.
      {"F[1, 2](x > 0)", {{"x", 1, 0}, {"x", 2, 3}}, {1, 2}},
      {"G[0.5, 0.5](x > 0)", {{"x", 1, 0}, {"x", 2, 3}}, {2.5}},
      // s, s - a and s - b for breakpoints of either side.
      {"(x > 0) U[0.5, 1] (y > 0)", {{"x", 1, 0}, {"x", 1, 1}, {"y", 0, 2}}, {0, 0.5, 1, 1.5, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    const FormulaPtr f = parse_test_formula(c.formula);
    std::vector<Duration> expected;
    for (double b : c.breakpoints) expected.push_back(secs(b));
    EXPECT_EQ(textbook_breakpoints(*f, trace_from(c.samples)), expected);
  }
}

TEST(TextbookTest, UndefinedBeforeTheFirstSample) {
  // x starts at 0 and y only at 2, so at 1 y holds no value and evaluation throws; at 2 both hold
  // 1, giving min(1 - 0, 1 - 0) = 1. A second sample at the same time makes Trace::add throw.
  const FormulaPtr f = parse_test_formula("(x > 0) && (y > 0)");
  const Trace trace = trace_from({{"x", 1, 0}, {"y", 1, 2}});
  EXPECT_THROW(textbook_robustness(*f, trace, secs(1)), std::out_of_range);
  EXPECT_EQ(textbook_robustness(*f, trace, secs(2)), 1);
  EXPECT_THROW(Trace().add("x", 1.0, 0).add("x", 1.0, 1), std::invalid_argument);
}

// Evaluation on a time grid that holds every breakpoint: with every sample time and window
// bound a multiple of the grid, sup and inf over a closed window are a max and min over its
// grid points, so this much plainer evaluator is exact too.
class GridEvaluator {
 public:
  // k counts grid steps: step k is the time k * grid_nanos.
  GridEvaluator(const Trace& trace, std::uint64_t grid_nanos)
      : trace_(trace), grid_nanos_(grid_nanos) {}

  // Memoises per node and step; std::get by type picks the map for V from the tuple.
  template <class V>
  V value(const F& node, std::uint64_t k) {
    auto& memo = std::get<std::map<std::pair<const F*, std::uint64_t>, V>>(memo_);
    if (auto it = memo.find({&node, k}); it != memo.end()) return it->second;
    const V v = compute<V>(node, k);
    memo.emplace(std::pair{&node, k}, v);
    return v;
  }

 private:
  // Whole grid steps in d, truncated, so exact only for multiples of the grid: e.g. 0.5 s on a 250
  // ms grid is 2 steps.
  std::uint64_t steps(Duration d) const {
    return (d.seconds * Duration::nanos_per_second + d.nanoseconds) / grid_nanos_;
  }
  // These helpers mirror the textbook lattices: lattice_min and lattice_max for robustness, the
  // boolean operators for truth.
  template <class V>
  static V and_(V a, V b) {
    if constexpr (std::is_same_v<V, double>) {
      return lattice_min(a, b);
    } else {
      return a && b;
    }
  }
  template <class V>
  static V or_(V a, V b) {
    if constexpr (std::is_same_v<V, double>) {
      return lattice_max(a, b);
    } else {
      return a || b;
    }
  }
  template <class V>
  static V or_identity() {
    if constexpr (std::is_same_v<V, double>) {
      return -inf;
    } else {
      return false;
    }
  }
  template <class V>
  static V and_identity() {
    if constexpr (std::is_same_v<V, double>) {
      return inf;
    } else {
      return true;
    }
  }
  template <class V>
  static V negate(V a) {
    if constexpr (std::is_same_v<V, double>) {
      return -a;
    } else {
      return !a;
    }
  }
  template <class V>
  V compute(const F& node, std::uint64_t k) {
    // Chooses, at compile time, between the robustness distances and the strict comparisons of
    // truth.
    constexpr bool robust = std::is_same_v<V, double>;
    auto signal = [&](Name s) {
      return trace_.value_at(s.view(), Duration::from_nanos(k * grid_nanos_));
    };
    // Node kinds are tried in turn with get_if; a kind matching none of them reaches the std::get
    // for until below, which throws std::bad_variant_access.
    if (auto* n = std::get_if<F::GreaterThan>(&node.node())) {
      const double x = signal(n->signal);
      if constexpr (robust) {
        return x - n->value;
      } else {
        return x > n->value;
      }
    }
    if (auto* n = std::get_if<F::LessThan>(&node.node())) {
      const double x = signal(n->signal);
      if constexpr (robust) {
        return n->value - x;
      } else {
        return x < n->value;
      }
    }
    if (auto* n = std::get_if<F::And>(&node.node())) {
      return and_(value<V>(*n->left, k), value<V>(*n->right, k));
    }
    if (auto* n = std::get_if<F::Or>(&node.node())) {
      return or_(value<V>(*n->left, k), value<V>(*n->right, k));
    }
    if (auto* n = std::get_if<F::Implies>(&node.node())) {
      const V l = value<V>(*n->left, k);
      return or_(negate(l), value<V>(*n->right, k));
    }
    if (auto* n = std::get_if<F::Not>(&node.node())) {
      return negate(value<V>(*n->child, k));
    }
    if (auto* n = std::get_if<F::Eventually>(&node.node())) {
      V acc = or_identity<V>();
      // Closed window: j runs over every step from k + a to k + b inclusive, e.g. F[0.5, 1] at
      // step 2 on a 250 ms grid reads steps 4, 5 and 6. If the start lies after the end the loop
      // never runs and the identity is returned.
      for (auto j = k + steps(n->interval.start); j <= k + steps(n->interval.end); ++j) {
        acc = or_(acc, value<V>(*n->child, j));
      }
      return acc;
    }
    if (auto* n = std::get_if<F::Globally>(&node.node())) {
      V acc = and_identity<V>();
      for (auto j = k + steps(n->interval.start); j <= k + steps(n->interval.end); ++j) {
        acc = and_(acc, value<V>(*n->child, j));
      }
      return acc;
    }
    const auto& u = std::get<F::Until>(node.node());
    V acc = or_identity<V>();
    V prefix = and_identity<V>();
    // The prefix folds the left side at every step from k, including j itself, so it is the inf
    // over [t, t']; the right side counts only once j reaches the window start.
    for (auto j = k; j <= k + steps(u.interval.end); ++j) {
      prefix = and_(prefix, value<V>(*u.left, j));
      if (j >= k + steps(u.interval.start)) acc = or_(acc, and_(prefix, value<V>(*u.right, j)));
    }
    return acc;
  }

  const Trace& trace_;
  std::uint64_t grid_nanos_;
  // One memo map per value type, selected by std::get in value().
  std::tuple<std::map<std::pair<const F*, std::uint64_t>, double>,
             std::map<std::pair<const F*, std::uint64_t>, bool>>
      memo_;
};

// Random formulas here include until and implication. Each seed drives its own generator, so the
// seed in the failure message reproduces the case.
TEST(TextbookTest, AgreesWithGridEvaluation) {
  FormulaOptions formulas;
  formulas.kinds.until = true;
  formulas.kinds.implies = true;
  const TraceOptions traces;
  // 250 ms in nanoseconds; GridEvaluator is exact only while the random sample times and window
  // bounds fall on multiples of it.
  const std::uint64_t grid = 250'000'000;
  const int count = scaled_case_count(300);
  for (int seed = 0; seed < count; ++seed) {
    std::mt19937_64 rng(seed);
    const FormulaPtr f = random_formula(rng, formulas);
    const Trace trace = random_trace(rng, traces);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + formula_source(*f) + " over " +
                 describe_inputs(feeding_order(trace)));
    TextbookEvaluator textbook(*f, trace);
    GridEvaluator on_grid(trace, grid);
    Duration last;
    // Latest sample time over all signals.
    for (const auto& [name, samples] : trace.signals) last = std::max(last, samples.back().time);
    // Four steps past the last sample, so times after every change, where windows run past the
    // trace, are checked too: a last sample at 2 s gives steps 0 through 12, up to 3 s.
    const std::uint64_t end =
        (last.seconds * Duration::nanos_per_second + last.nanoseconds) / grid + 4;
    for (std::uint64_t k = 0; k <= end; ++k) {
      const double robustness = on_grid.value<double>(*f, k);
      const bool truth = on_grid.value<bool>(*f, k);
      // Both evaluators keep their memos across k, so each subformula is computed once per time
      // for a seed.
      ASSERT_TRUE(same_number(textbook.robustness(Duration::from_nanos(k * grid)), robustness))
          << "at step " << k;
      ASSERT_EQ(textbook.truth(Duration::from_nanos(k * grid)), truth) << "at step " << k;
      // Between grid points nothing changes: every breakpoint lies on the grid.
      const Duration between = Duration::from_nanos(k * grid + 100'000'000);
      ASSERT_TRUE(same_number(textbook.robustness(between), robustness)) << "after step " << k;
      ASSERT_EQ(textbook.truth(between), truth) << "after step " << k;
    }
  }
}

TEST(TextbookTest, RegressionCaseValues) {
  for (const RegressionCase& c : regression_cases()) {
    SCOPED_TRACE(c.formula);
    const FormulaPtr f = parse_test_formula(c.formula);
    const Trace trace = trace_of(inputs_of(c.samples));
    // Times are in seconds. Eager cases record truth as a number, read as true when nonzero; the
    // others record robustness, compared exactly.
    for (const auto& [at, value] : c.expected) {
      if (c.eager) {
        EXPECT_EQ(textbook_truth(*f, trace, secs(at)), value != 0) << "at " << at;
      } else {
        EXPECT_TRUE(same_number(textbook_robustness(*f, trace, secs(at)), value)) << "at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace korvo::testing
