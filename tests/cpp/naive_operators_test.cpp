/*
 * Checks the operator trees that build_naive_formula makes from parsed text, mostly by wrapping
 * them in an StlFormula root and feeding samples one at a time. Each returned step list is
 * compared against a compact text. A table of robustness cases covers windows, signal mixing,
 * timestamps going back and NaN. Separate tests cover boolean and interval values, a full monitor
 * with initial signal values, history pruning, clone and reset, deep copy, rejection of variable
 * predicates, and a lookahead that overflows.
 */
#include "korvo/naive_operators.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "korvo/monitor.hpp"
#include "korvo/stop.hpp"
#include "monitor_test_support.hpp"

namespace korvo {
namespace {

using testing::describe;
using testing::feed;
using testing::must_build;
using testing::parse;
using testing::sample;
using testing::secs;
using testing::stop_message;

using RI = RobustnessInterval;
constexpr double inf = std::numeric_limits<double>::infinity();

// Wraps the translated tree in an StlFormula so the root keeps the sample history that the tests
// inspect; a parse failure is already reported by parse, which then gives true.
template <class T>
StlFormula<T> naive_root(const char* formula) {
  return StlFormula<T>(monitor::build_naive_formula(*parse(formula)));
}

// One sample to feed: the value of signal at time at, in seconds, as an at of 1 printing as "1s"
// shows.
struct Input {
  const char* signal;
  double value;
  double at;
  // The root's outputs for this input, as "1s:2.0".
  const char* outputs;
};

struct Case {
  const char* name;
  const char* formula;
  std::vector<Input> inputs;
};

// In "NothingBeforeTheLookaheadHasPassed" the step that the sample at 5.5s releases is at 5.5 − 5
// = 0.5s, and its value 4.0 is the largest of the robustness values in its window.
const Case robustness_cases[] = {
    {"OneOutputPerSample", "x > 0", {{"x", 2, 1, "1s:2.0"}, {"x", -1, 2, "2s:-1.0"}}},
    {"WindowOverTheStoredSamples",
     "G[0, 2](x > 0)",
     {{"x", 3, 0, ""}, {"x", 1, 1, ""}, {"x", 2, 2, "0ns:1.0"}, {"x", 5, 3, "1s:1.0"}}},
    {"NothingBeforeTheLookaheadHasPassed",
     "F[0, 5](x > 0)",
     {{"x", -3, 0, ""},
      {"x", -2, 1, ""},
      {"x", -1, 2, ""},
      {"x", 4, 3, ""},
      {"x", -1, 4, ""},
      {"x", -1, 5.5, "500ms:4.0"}}},
    {"OtherSignalInsideTheWindowMakesItAbsent",
     "G[0, 2](x > 0)",
     {{"x", 1, 0, ""}, {"y", 1, 1, ""}, {"x", 1, 2, ""}, {"x", 1, 3, ""}, {"x", 1, 4, "2s:1.0"}}},
    {"EarlierSampleOfAnotherSignalGoesBackInTime",
     "x > 0",
     {{"x", 1, 3, "3s:1.0"}, {"y", 1, 1, ""}, {"x", 2, 1.5, "1.5s:2.0"}}},
    {"SameTimestampSkippedAfterAnOutput",
     "(x > 0) || (y > 0)",
     {{"x", 1, 1, ""}, {"y", 2, 1, "1s:2.0"}, {"z", 0, 1, ""}}},
    {"SameTimestampEvaluatedAgainWhileAbsent",
     "(x > 0) && (y > 0)",
     {{"x", 1, 0, ""},
      {"y", 2, 0, "0ns:1.0"},
      {"x", 3, 1, ""},
      {"y", 2, 1.5, ""},
      {"x", 4, 2, ""},
      {"y", 5, 2, "2s:4.0"}}},
    {"ImplicationNegatesTheLeftSide",
     "(x > 1) -> (x > 4)",
     {{"x", 0, 0, "0ns:1.0"}, {"x", 3, 1, "1s:-1.0"}}},
    {"UntilOverTheWindow",
     "(x > 0) U[1, 2] (x > 5)",
     // The left side is folded from t itself up to each candidate, every candidate counts.
     {{"x", 2, 0, ""},
      {"x", -1, 1, ""},
      {"x", 8, 2, "0ns:-1.0"},
      {"x", 6, 3, "1s:-1.0"},
      {"x", 7, 4, "2s:2.0"}}},
    {"WindowOfNaNAloneIsNaN",
     // NaN values are skipped by the fold; with nothing else in the window the fold is NaN, as
     // in the incremental operators, and only an empty window gives the identity.
     "F[0, 1](x > 0)",
     {{"x", NAN, 0, ""}, {"x", NAN, 1, "0ns:NaN"}, {"x", 2, 2, "1s:2.0"}}},
    {"UntilWithoutCandidateIsBottom",
     "(x > 0) U[0, 0.5] (F[0, 1](x > 5))",
     {{"x", 2, 0, ""}, {"x", 1, 3, "1.5s:-inf"}}},
};

// Parameterized over robustness_cases, one test instance per Case.
class NaiveRobustness : public ::testing::TestWithParam<Case> {};

// A single root takes all of a case's inputs in order, so each expectation depends on the history
// left by the earlier inputs; the streamed message names the input that failed.
TEST_P(NaiveRobustness, Outputs) {
  const Case& c = GetParam();
  StlFormula<double> root = naive_root<double>(c.formula);
  for (const Input& in : c.inputs) {
    EXPECT_EQ(testing::describe(feed(root, sample(in.signal, in.value, in.at))), in.outputs)
        << "input " << in.signal << " at " << in.at;
  }
}

// Case names become the test name suffixes, so they must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, NaiveRobustness, ::testing::ValuesIn(robustness_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Naive, ValueTypes) {
  StlFormula<bool> qualitative = naive_root<bool>("(x < 1) && (true || false)");
  // With x = 0.5, x < 1 has robustness 1 − 0.5 = 0.5, and negating it gives −0.5 for both bounds
  // of the interval.
  StlFormula<RI> interval = naive_root<RI>("!(x < 1)");
  EXPECT_EQ(testing::describe(feed(qualitative, sample("x", 0.5, 1))), "1s:true");
  EXPECT_EQ(testing::describe(feed(interval, sample("x", 0.5, 1))),
            "1s:RobustnessInterval(-0.5, -0.5)");
  // The empty window of Globally is its identity.
  StlFormula<RI> window = naive_root<RI>("G[1, 2](F[0, 1](x < 1))");
  feed(window, sample("x", 0, 0));
  EXPECT_EQ(testing::describe(feed(window, sample("x", 0, 4))), "1s:RobustnessInterval(inf, inf)");
  EXPECT_EQ(testing::describe(feed(window, sample("x", 3, 5))), "2s:RobustnessInterval(1.0, 1.0)");
}

// The two initial values make synthetic steps at 0ns, and the y one yields min(1, 2) = 1. No
// output appears at 1s or 1.5s, where only one of the two signals has a sample; at 2s both do,
// giving min(4, 5) = 4.
TEST(Naive, TwoSignalsWithInitialValuesThroughTheMonitor) {
  StlMonitor<double> monitor = must_build(StlMonitor<double>::builder()
                                              .formula(parse("(x > 0) && (y > 0)"))
                                              .algorithm(Algorithm::Naive)
                                              .initialize_signal(intern("x"), 1)
                                              .initialize_signal(intern("y"), 2));
  EXPECT_EQ(describe(monitor.process_step(sample("x", 3, 1))), "x@0ns[] y@0ns[0ns:1.0] x@1s[]");
  EXPECT_EQ(describe(monitor.process_step(sample("y", 3, 1.5))), "y@1.5s[]");
  EXPECT_EQ(describe(monitor.process_step(sample("x", 4, 2))), "x@2s[]");
  EXPECT_EQ(describe(monitor.process_step(sample("y", 5, 2))), "y@2s[2s:4.0]");
}

// With lookahead 2 and samples at 0 through 10, evaluation has reached 10 − 2 = 8, so only the
// samples at 8, 9 and 10 remain.
TEST(Naive, HistoryIsPrunedToTheLookahead) {
  StlFormula<double> root = naive_root<double>("F[0, 2](x > 0)");
  for (int i = 0; i <= 10; ++i) feed(root, sample("x", i, i));
  ASSERT_EQ(root.history().size(), 3u);
  EXPECT_EQ(root.history().front().timestamp, secs(8));
  // hold_until follows the next step; the newest is open.
  EXPECT_EQ(root.history()[0].hold_until, secs(9));
  EXPECT_TRUE(root.history().back().hold_until.is_open_end());
  EXPECT_EQ(root.last_evaluated(), secs(8));
}

TEST(Naive, InterfaceOperations) {
  // The lookahead is 5, the Until bound 2 plus the inner Eventually bound 3. The tree has four
  // operator nodes: Until, a > 1, Eventually and b < 2.
  StlFormula<double> root = naive_root<double>("(a > 1) U[0, 2] (F[1, 3](b < 2))");
  EXPECT_EQ(root.to_string(), "(a > 1) U[0, 2] (F[1, 3](b < 2))");
  EXPECT_EQ(root.get_max_lookahead(), secs(5));
  EXPECT_EQ(root.reach(), (Reach{secs(5), secs(5)}));
  EXPECT_EQ(root.known_through(), std::nullopt);
  EXPECT_EQ(root.get_signal_identifiers(), (SignalSet{intern("a"), intern("b")}));
  EXPECT_EQ(root.formula().total_size(), 4 * sizeof(naive::NaiveOperator));
  EXPECT_EQ(root.total_size(), sizeof(root) + 4 * sizeof(naive::NaiveOperator));

  // Seven samples alternating b and a build a history before cloning.
  for (int i = 0; i <= 6; ++i) feed(root, sample(i % 2 ? "a" : "b", i, i));
  const OperatorPtr<double> copy = root.clone();
  // The copy's history holds the least power of two of steps that holds the original's.
  EXPECT_EQ(copy->total_size(), std::bit_ceil(root.history().size()) * sizeof(Step<double>) +
                                    4 * sizeof(naive::NaiveOperator) + sizeof(root));
  // The copy carries the history and evaluation time; it evolves on its own.
  const std::vector<Step<double>> from_copy = feed(*copy, sample("a", 1, 7));
  const std::vector<Step<double>> from_root = feed(root, sample("a", 1, 7));
  EXPECT_EQ(testing::describe(from_copy), testing::describe(from_root));

  // Reset clears the stored steps and the evaluation time but keeps the formula, and it leaves the
  // clone's history in place.
  root.reset();
  EXPECT_TRUE(root.history().empty());
  EXPECT_EQ(root.last_evaluated(), std::nullopt);
  EXPECT_EQ(root.to_string(), "(a > 1) U[0, 2] (F[1, 3](b < 2))");
  EXPECT_FALSE(static_cast<const StlFormula<double>&>(*copy).history().empty());
}

// Replacing the original after copying must not change the copy's tree, so the copy still prints
// the first formula with the not and and symbols.
TEST(Naive, CopyIsDeep) {
  naive::NaiveOperator original =
      monitor::build_naive_formula(*parse("!(x > 1) && G[0, 1](y < 2)"));
  naive::NaiveOperator copy = original;
  original = monitor::build_naive_formula(*parse("true"));
  std::string text;
  copy.fmt(text);
  EXPECT_EQ(text, "(\u00ac(x > 1)) \u2227 (G[0, 1](y < 2))");
}

TEST(Naive, VariablePredicatesStopTheTranslation) {
  // The second formula hides its variable under Globally, an Or and a negation, so the check has
  // to reach nested subformulas.
  for (const char* formula : {"x > $a", "G[0, 1](true && (y > 1 || !(x < $b)))"}) {
    EXPECT_EQ(stop_message([&] { monitor::build_naive_formula(*parse(formula)); }),
              "Variable predicates are not supported in the naive algorithm. Use "
              "Algorithm::Incremental instead.")
        << formula;
  }
}

TEST(Naive, OverflowingLookaheadStopsEveryUpdateAndStoresNothing) {
  // Builds: the lookahead is first computed at an update.
  StlMonitor<double> monitor = must_build(
      StlMonitor<double>::builder()
          .formula(parse("F[0, 10000000000000000000](F[0, 10000000000000000000](x > 0))"))
          .algorithm(Algorithm::Naive));
  const auto& root = static_cast<const StlFormula<double>&>(monitor.root());
  // Every one of the 100 updates must stop with the same message, rather than only the first.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(stop_message([&] { monitor.process_step(sample("x", 1, i)); }),
              "overflow when adding durations");
    // A stopped update leaves the history as it was, so feeding on cannot grow it.
    ASSERT_TRUE(root.history().empty());
  }
  // Producing the monitor's text stops with the same overflow as the updates do.
  EXPECT_EQ(stop_message([&] { (void)monitor.to_string(); }), "overflow when adding durations");
}

}  // namespace
}  // namespace korvo
