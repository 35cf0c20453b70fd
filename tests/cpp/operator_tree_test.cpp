/*
 * Checks that building an incremental operator tree from a parsed formula gives the expected root
 * class for each semantics, plus the expected printed text and maximum lookahead. It also checks
 * predicate options (linear interpolation, shared variables) and duration overflow. The helper
 * build parses the text and hands it to monitor::build_incremental_operator. The helper kind names
 * the root by trying dynamic_casts: first Atomic and Not, then the five moded operator classes in
 * three template modes, each with its own suffix. Some tests also drive the trees with feed and
 * sample from the test support to check their outputs.
 */
#include "korvo/operator_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "korvo/monitor.hpp"
#include "korvo/operators/atomic_operators.hpp"
#include "korvo/operators/binary_operators.hpp"
#include "korvo/operators/not_operator.hpp"
#include "korvo/operators/unary_temporal_operators.hpp"
#include "korvo/operators/until_operator.hpp"
#include "korvo/stop.hpp"
#include "monitor_test_support.hpp"

namespace korvo {
namespace {

using testing::describe;
using testing::feed;
using testing::monitor_for;
using testing::parse;
using testing::sample;
using testing::secs;
using testing::stop_message;

using RI = RobustnessInterval;

// Variables defaults to an empty map and linear to false. Note that build_incremental_operator
// takes the variables before the linear flag, which is the reverse of this helper's parameter
// order.
template <class T>
OperatorPtr<T> build(const char* formula, Semantics semantics, bool linear = false,
                     Variables variables = Variables()) {
  return monitor::build_incremental_operator<T>(parse(formula), semantics, std::move(variables),
                                                linear);
}

// The root's operator kind and mode, e.g. "Or/eager", "Not", "Atomic".
template <class T, bool EAGER, bool ROSI>
const char* kind_in_mode(const StlOperator<T>& op) {
  // Returns nullptr when none of the five moded classes matches this EAGER/ROSI instantiation, so
  // kind can go on to the next mode.
  if (dynamic_cast<const And<T, EAGER, ROSI>*>(&op)) return "And";
  if (dynamic_cast<const Or<T, EAGER, ROSI>*>(&op)) return "Or";
  if (dynamic_cast<const Eventually<T, EAGER, ROSI>*>(&op)) return "Eventually";
  if (dynamic_cast<const Globally<T, EAGER, ROSI>*>(&op)) return "Globally";
  if (dynamic_cast<const Until<T, EAGER, ROSI>*>(&op)) return "Until";
  return nullptr;
}

template <class T>
std::string kind(const StlOperator<T>& op) {
  // Atomic and Not take no mode parameters, so they are tried first and their names get no suffix.
  if (dynamic_cast<const Atomic<T>*>(&op)) return "Atomic";
  if (dynamic_cast<const Not<T>*>(&op)) return "Not";
  // Only three of the four EAGER/ROSI combinations are tried: (false, false) is delayed, (true,
  // false) is eager and (false, true) is rosi. A root of any other instantiation reports "?".
  if (const char* k = kind_in_mode<T, false, false>(op)) return std::string(k) + "/delayed";
  if (const char* k = kind_in_mode<T, true, false>(op)) return std::string(k) + "/eager";
  if (const char* k = kind_in_mode<T, false, true>(op)) return std::string(k) + "/rosi";
  return "?";
}

// root is the class name without a mode suffix, text is the expected to_string output, and
// lookahead is in seconds as passed to secs.
struct ShapeCase {
  const char* formula;
  const char* root;
  const char* text;
  double lookahead;
};

// Lookaheads add along nested operators and take the larger value across branches. For example,
// G[0, 2] over F[1, 3] gives 2 + 3 = 5. The Or of F[0.5, 1] and G[0, 4] gives 4. The Until with
// bound 1 over F[0, 2] gives 1 + 2 = 3.
const ShapeCase shape_cases[] = {
    {"x > 1 -> y > 2", "Or", "(\u00ac(x > 1)) v (y > 2)", 0},
    {"x >= 3", "Not", "\u00ac(x < 3)", 0},
    {"x == 3", "And", "(\u00ac(x < 3)) \u2227 (\u00ac(x > 3))", 0},
    {"G[0, 2](F[1, 3](x > 0)) || y < $lim", "Or", "(G[0, 2](F[1, 3](x > 0))) v (y < $lim)", 5},
    {"F[0.5, 1](true) -> G[0, 4](false)", "Or", "(\u00ac(F[0.5, 1](True))) v (G[0, 4](False))", 4},
    {"G[1, 2](x > 0)", "Globally", "G[1, 2](x > 0)", 2},
    {"x < -1.5", "Atomic", "x < -1.5", 0},
    {"a > 1 U[0.25, 1] F[0, 2](b > $lim)", "Until", "(a > 1) U[0.25, 1] (F[0, 2](b > $lim))", 3},
};

// Each formula is built under all four semantics and with two value types, bool and RI.
TEST(OperatorTree, ShapeTextAndLookaheadInEveryMode) {
  struct ModeCase {
    Semantics semantics;
    const char* suffix;
  };
  // Both delayed semantics map to the same delayed instantiation, so they share the suffix.
  const ModeCase modes[] = {{Semantics::DelayedQuantitative, "/delayed"},
                            {Semantics::DelayedQualitative, "/delayed"},
                            {Semantics::EagerQualitative, "/eager"},
                            {Semantics::RobustnessInterval, "/rosi"}};
  for (const ShapeCase& c : shape_cases) {
    for (const ModeCase& m : modes) {
      SCOPED_TRACE(::testing::Message() << c.formula << " under " << m.semantics);
      // The value type takes no part in the choice of mode.
      const OperatorPtr<bool> truth = build<bool>(c.formula, m.semantics);
      const OperatorPtr<RI> interval = build<RI>(c.formula, m.semantics);
      // Roots whose class carries no mode are expected without a suffix, whatever the semantics.
      const bool moded = std::string(c.root) != "Not" && std::string(c.root) != "Atomic";
      const std::string expected = std::string(c.root) + (moded ? m.suffix : "");
      EXPECT_EQ(kind(*truth), expected);
      EXPECT_EQ(kind(*interval), expected);
      // The printed text is checked on the bool tree and the lookahead on the RI tree. Both trees
      // share the kind check above.
      EXPECT_EQ(truth->to_string(), c.text);
      EXPECT_EQ(interval->get_max_lookahead(), secs(c.lookahead));
    }
  }
}

// The linear flag takes effect on comparisons with constants or variables. The constants true and
// false still build an Atomic, but it reports linear() false.
TEST(OperatorTree, LinearFlagOnComparisonsOnly) {
  struct Case {
    const char* formula;
    bool linear;
  };
  const Case cases[] = {{"x > 0", true},  {"x < 0", true}, {"x > $a", true},
                        {"x < $a", true}, {"true", false}, {"false", false}};
  for (const Case& c : cases) {
    const OperatorPtr<bool> root = build<bool>(c.formula, Semantics::EagerQualitative, true);
    const auto* atomic = dynamic_cast<const Atomic<bool>*>(root.get());
    ASSERT_NE(atomic, nullptr) << c.formula;
    EXPECT_EQ(atomic->linear(), c.linear) << c.formula;
    // The same formula built with the default flag must report linear() false.
    EXPECT_FALSE(
        dynamic_cast<const Atomic<bool>&>(*build<bool>(c.formula, Semantics::EagerQualitative))
            .linear());
  }
  // Linear predicates report the crossing between two samples.
  const OperatorPtr<bool> root = build<bool>("x > 0", Semantics::DelayedQualitative, true);
  // The first sample, x = -1 at 0s, only primes the predicate. The line from -1 at 0s to 1 at 2s
  // crosses zero at 1s, so the first instant where x > 0 holds is reported one nanosecond later,
  // followed by the sample's own time.
  feed(*root, sample("x", -1, 0));
  EXPECT_EQ(testing::describe(feed(*root, sample("x", 1, 2))), "1.000000001s:true 2s:true");
}

// The map is shared by handle, so values set after the build are seen by the predicates at their
// next update.
TEST(OperatorTree, VariablePredicatesReadTheSharedMapAtEachUpdate) {
  Variables variables;
  const OperatorPtr<double> root =
      build<double>("(x > $a) && (y < $b)", Semantics::DelayedQuantitative, false, variables);
  // Each predicate holds a handle of its own.
  EXPECT_EQ(variables.use_count(), 3u);
  // With $a unset, the first update stops instead of yielding a value.
  EXPECT_EQ(stop_message([&] { feed(*root, sample("x", 1, 0)); }),
            "Variable 'a' not found in context");
  variables.set("a", 0.25);
  variables.set("b", 4);
  // x = 1 against a = 0.25 gives 0.75, and y = 1 against b = 4 gives 3. The And takes the minimum,
  // 0.75, and reports it at 0ns only once both signals have a sample at that time.
  feed(*root, sample("x", 1, 0));
  EXPECT_EQ(testing::describe(feed(*root, sample("y", 1, 0))), "0ns:0.75");
}

// Both semantics build the same printed tree; they differ only in when verdicts are emitted.
TEST(OperatorTree, EagerAndDelayedTreesDifferOnlyInMode) {
  StlMonitor<bool> eager = monitor_for<bool>("F[0, 5](x > 0)", Semantics::EagerQualitative);
  StlMonitor<bool> delayed = monitor_for<bool>("F[0, 5](x > 0)", Semantics::DelayedQualitative);
  EXPECT_EQ(eager.root().to_string(), delayed.root().to_string());
  // The eager tree decides at the first true sample. The delayed tree holds time 0 until a sample
  // at 5s closes the [0, 5] window.
  EXPECT_EQ(describe(eager.process_step(sample("x", 1, 0))), "x@0ns[0ns:true]");
  EXPECT_EQ(describe(delayed.process_step(sample("x", 1, 0))), "x@0ns[]");
  EXPECT_EQ(describe(delayed.process_step(sample("x", 1, 5))), "x@5s[0ns:true]");
}

// Each bound of 1e19 seconds converts on its own, but their sum, 2e19, overflows when the
// lookahead is computed.
TEST(OperatorTree, LookaheadOverflowStopsTheBuild) {
  constexpr const char* formula = "F[0, 10000000000000000000](G[1, 10000000000000000000](x > 0))";
  EXPECT_EQ(stop_message([&] { build<double>(formula, Semantics::DelayedQuantitative); }),
            "overflow when adding durations");
  // Until adds its own upper bound to its right child's lookahead, so the same overflow arises
  // there.
  EXPECT_EQ(stop_message([&] {
              build<bool>("true U[0, 10000000000000000000] F[0, 10000000000000000000](x > 0)",
                          Semantics::EagerQualitative);
            }),
            "overflow when adding durations");
  // Through the builder the stop comes before the initial-value check.
  EXPECT_EQ(stop_message([&] {
              (void)StlMonitor<double>::builder()
                  .formula(parse(std::string(formula) + " && y > 0"))
                  .build();
            }),
            "overflow when adding durations");
}

}  // namespace
}  // namespace korvo
