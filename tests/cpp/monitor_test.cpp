/*
 * Tests StlMonitor from building to running. The builder tests fix the order in which
 * configuration errors are reported and how initial values are gathered, kept and tied to a start
 * time at zero. They also check that a caller's variable map is shared. The runtime tests cover
 * dropping outputs before the start time, warnings for repeated timestamps, batches sorted stably
 * by time, resets, and stops that leave queued steps for the next call. Random traces then compare
 * the monitor with QueueRoad, a step-by-step reference on a clone of its tree, and compare naive
 * with incremental and the semantics with each other. A last test checks the sign of zero.
 */
#include "korvo/monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/naive_operators.hpp"
#include "korvo/stop.hpp"
#include "monitor_test_support.hpp"
#include "same_value.hpp"

namespace korvo {
namespace {

using testing::describe;
using testing::monitor_for;
using testing::must_build;
using testing::parse;
using testing::sample;
using testing::secs;
using testing::stop_message;

using RI = RobustnessInterval;

// Short names for the option values used in the case tables below.
constexpr auto ZOH = SignalInterpolation::ZeroOrderHold;
constexpr auto Linear = SignalInterpolation::Linear;
constexpr auto Naive = Algorithm::Naive;
constexpr auto Incremental = Algorithm::Incremental;

// ---------------------------------------------------------------------------------------------
// Builder checks

struct BuildCase {
  // False leaves the builder without a formula, which is reported before anything else.
  bool with_formula;
  Semantics semantics;
  Algorithm algorithm;
  SignalInterpolation interpolation;
  // Empty: the build succeeds.
  std::string_view error;
};

// The cases are listed in rule order: a missing formula, then Linear interpolation per semantics,
// then Naive with a semantics that is not delayed. Every other combination builds. For example,
// EagerQualitative with Naive under Linear reports linear_naive rather than naive_mode, so the
// Linear checks come before the naive-mode check.
const BuildCase build_cases[] = {
    // The formula is checked first, whatever else is wrong.
    {false, Semantics::RobustnessInterval, Naive, Linear, build_errors::formula_required},
    {false, Semantics::DelayedQuantitative, Incremental, ZOH, build_errors::formula_required},
    // Under linear interpolation the semantics is checked before the algorithm.
    {true, Semantics::RobustnessInterval, Naive, Linear, build_errors::linear_robustness_interval},
    {true, Semantics::RobustnessInterval, Incremental, Linear,
     build_errors::linear_robustness_interval},
    {true, Semantics::DelayedQuantitative, Naive, Linear,
     build_errors::linear_delayed_quantitative},
    {true, Semantics::DelayedQuantitative, Incremental, Linear,
     build_errors::linear_delayed_quantitative},
    {true, Semantics::DelayedQualitative, Naive, Linear, build_errors::linear_naive},
    {true, Semantics::EagerQualitative, Naive, Linear, build_errors::linear_naive},
    {true, Semantics::DelayedQualitative, Incremental, Linear, ""},
    {true, Semantics::EagerQualitative, Incremental, Linear, ""},
    // The naive algorithm serves the delayed semantics only.
    {true, Semantics::EagerQualitative, Naive, ZOH, build_errors::naive_mode},
    {true, Semantics::RobustnessInterval, Naive, ZOH, build_errors::naive_mode},
    {true, Semantics::DelayedQualitative, Naive, ZOH, ""},
    {true, Semantics::DelayedQuantitative, Naive, ZOH, ""},
    {true, Semantics::RobustnessInterval, Incremental, ZOH, ""},
    {true, Semantics::DelayedQuantitative, Incremental, ZOH, ""},
    {true, Semantics::DelayedQualitative, Incremental, ZOH, ""},
    {true, Semantics::EagerQualitative, Incremental, ZOH, ""},
};

// Any value type goes with any semantics; the checks do not depend on it.
template <class T>
class BuilderOrdering : public ::testing::Test {};
using ValueTypes = ::testing::Types<bool, double, RI>;
TYPED_TEST_SUITE(BuilderOrdering, ValueTypes);

TYPED_TEST(BuilderOrdering, FirstApplicableRuleDecides) {
  using T = TypeParam;
  // Every case runs for every value type, so the outcome depends only on the options and the
  // formula.
  for (const BuildCase& c : build_cases) {
    SCOPED_TRACE(::testing::Message() << c.semantics << ' ' << c.algorithm << ' ' << c.interpolation
                                      << " formula=" << c.with_formula);
    StlMonitorBuilder<T> builder = StlMonitor<T>::builder()
                                       .semantics(c.semantics)
                                       .algorithm(c.algorithm)
                                       .signal_interpolation(c.interpolation);
    // Each builder call works on std::move(builder) and the result is assigned back, the same way
    // the chained calls above work on the temporary.
    if (c.with_formula) builder = std::move(builder).formula(parse("(x > 0) && (y < 1)"));
    // Without zero fill, a two-signal formula would fail last of all.
    builder = std::move(builder).initialize_signals_to_zero();
    BuildResult<T> result = std::move(builder).build();
    // On success the monitor reports each configured option back unchanged.
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<StlMonitor<T>>(result));
      const StlMonitor<T>& monitor = std::get<StlMonitor<T>>(result);
      EXPECT_EQ(monitor.semantics(), c.semantics);
      EXPECT_EQ(monitor.algorithm(), c.algorithm);
      EXPECT_EQ(monitor.signal_interpolation(), c.interpolation);
    } else {
      ASSERT_TRUE(std::holds_alternative<BuildError>(result));
      EXPECT_EQ(std::get<BuildError>(result).message, c.error);
    }
  }
}

TEST(Builder, ErrorTextsAreExact) {
  // The texts are compared in full, punctuation included, so any rewording breaks callers that
  // match them.
  EXPECT_EQ(build_errors::linear_robustness_interval,
            "Linear signal interpolation is not supported for RobustnessInterval. Use a "
            "qualitative semantics for linear interpolation or ZeroOrderHold otherwise");
  EXPECT_EQ(build_errors::linear_delayed_quantitative,
            "Linear signal interpolation is not supported for DelayedQuantitative. Use a "
            "qualitative semantics for linear interpolation or ZeroOrderHold otherwise.");
  EXPECT_EQ(build_errors::initial_values_required,
            "Every signal of a formula over more than one signal must be given an initial "
            "value: use initialize_signal, initialize_signals, or initialize_signals_to_zero.");
}

struct InitialValuesCase {
  const char* name;
  const char* formula;
  // A repeated name takes the later value, as LaterPairWins shows with x: 1 then 4.
  std::vector<std::pair<const char*, double>> initial_values;
  // Whether initialize_signals_to_zero is also called, filling each formula signal that has no
  // value with 0.
  bool zero_fill;
  // Empty: builds; then `released` lists the initial values the synchronizer holds.
  std::string_view error;
  // Space-separated name=value pairs in the order the synchronizer lists them.
  const char* released;
  // Whether the built monitor's start time is already fixed at zero.
  bool start_at_zero;
};

// Initial values are kept only when the formula reads more than one signal, and $ variables do not
// count as signals. When they are kept, names outside the formula stay as well, and the start time
// becomes zero. For example, (x > $y) || (z < $x) reads the signals x and z, so giving only x
// fails even though $x appears.
const InitialValuesCase initial_value_cases[] = {
    {"MissingValueWithoutZeroFill",
     "(x > 0) && (y > 0)",
     {{"x", 1}},
     false,
     build_errors::initial_values_required,
     "",
     false},
    {"ZeroFillCompletes", "(x > 0) && (y > 0)", {{"x", 1}}, true, "", "x=1 y=0", true},
    {"OneSignalIgnoresInitialValues",
     "(x > 0) && (x < 5)",
     {{"x", 1}, {"q", 2}},
     true,
     "",
     "",
     false},
    {"VariableDoesNotCount", "x > $a", {}, false, "", "", false},
    {"ConstantsOnly", "true && false", {{"x", 1}}, true, "", "", false},
    {"OtherNamesStay",
     "(x > 0) || (y > 0)",
     {{"x", 1}, {"y", 2}, {"extra", 3}},
     false,
     "",
     "extra=3 x=1 y=2",
     true},
    {"LaterPairWins",
     "(x > 0) || (y > 0)",
     {{"x", 1}, {"y", 2}, {"x", 4}},
     false,
     "",
     "x=4 y=2",
     true},
    {"VariablesAreNotSignals",
     "(x > $y) || (z < $x)",
     {{"x", 1}},
     false,
     build_errors::initial_values_required,
     "",
     false},
};

class BuilderInitialValues : public ::testing::TestWithParam<InitialValuesCase> {};

TEST_P(BuilderInitialValues, Build) {
  const InitialValuesCase& c = GetParam();
  std::vector<std::pair<Name, double>> pairs;
  // Names are interned before being passed, since initialize_signals takes Name pairs.
  for (const auto& [name, value] : c.initial_values) pairs.emplace_back(intern(name), value);
  StlMonitorBuilder<double> builder =
      StlMonitor<double>::builder().formula(parse(c.formula)).initialize_signals(pairs);
  if (c.zero_fill) builder = std::move(builder).initialize_signals_to_zero();
  BuildResult<double> result = std::move(builder).build();
  if (!c.error.empty()) {
    ASSERT_TRUE(std::holds_alternative<BuildError>(result));
    EXPECT_EQ(std::get<BuildError>(result).message, c.error);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<StlMonitor<double>>(result));
  const StlMonitor<double>& monitor = std::get<StlMonitor<double>>(result);
  std::string released;
  // The expected texts list names alphabetically ("extra" before "x"), so this loop depends on
  // initial_values() iterating in that order.
  for (const auto& [name, value] : monitor.synchronizer().initial_values()) {
    if (!released.empty()) released += ' ';
    released += name.view();
    released += '=';
    write_plain_number(released, value);
  }
  EXPECT_EQ(released, c.released);
  // Before any step runs, every kept initial value is still pending release.
  EXPECT_EQ(monitor.synchronizer().pending_initial_values(),
            monitor.synchronizer().initial_values());
  EXPECT_EQ(monitor.start_time(),
            c.start_at_zero ? std::optional<Duration>(Duration::zero()) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuilderInitialValues, ::testing::ValuesIn(initial_value_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Builder, InitializeSignalOverwrites) {
  // The second initialize_signal for a replaces its value, so a ends at 3, not 1.
  StlMonitor<bool> monitor = must_build(StlMonitor<bool>::builder()
                                            .formula(parse("(a > 0) && (b > 0)"))
                                            .initialize_signal(intern("a"), 1)
                                            .initialize_signal(intern("b"), 2)
                                            .initialize_signal(intern("a"), 3));
  EXPECT_EQ(monitor.synchronizer().initial_values().at(intern("a")), 3.0);
}

TEST(Builder, SharesTheCallersVariableMap) {
  Variables variables;
  StlMonitor<double> monitor =
      must_build(StlMonitor<double>::builder().formula(parse("x > $limit")).variables(variables));
  EXPECT_TRUE(monitor.variables().same_map(variables));
  // Set after the build, read at the next update.
  variables.set("limit", 2.0);
  const MonitorOutput<double> out = monitor.process_step(sample("x", 5, 1));
  EXPECT_EQ(describe(out), "x@1s[1s:3.0]");
}

TEST(Builder, NaiveVariablePredicateStopsBeforeTheInitialValueCheck) {
  // For the naive algorithm, a variable predicate ends build() with a thrown Stop rather than a
  // BuildError. This happens before the missing initial values for x and y could be reported.
  try {
    (void)StlMonitor<double>::builder()
        .formula(parse("(x > 0) && (y > $a)"))
        .algorithm(Naive)
        .build();
    FAIL() << "expected a stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message,
              "Variable predicates are not supported in the naive algorithm. Use "
              "Algorithm::Incremental instead.");
  }
}

// ---------------------------------------------------------------------------------------------
// Runtime

TEST(Monitor, FirstStepFixesTheStartTime) {
  StlMonitor<bool> monitor = monitor_for<bool>("true", Semantics::DelayedQualitative);
  // No start time exists until the first step.
  EXPECT_EQ(monitor.start_time(), std::nullopt);
  EXPECT_EQ(describe(monitor.process_step(sample("a", 1, 10))), "a@10s[10s:true]");
  EXPECT_EQ(monitor.start_time(), secs(10));
  // Another signal may go back in time; its outputs before the start are dropped.
  EXPECT_EQ(describe(monitor.process_step(sample("b", 1, 5))), "b@5s[]");
  EXPECT_EQ(describe(monitor.process_step(sample("b", 1, 11))), "b@11s[11s:true]");
}

TEST(Monitor, NaiveOutputsBeforeTheStartAreDropped) {
  StlMonitor<double> monitor =
      monitor_for<double>("G[0, 2](x > 0)", Semantics::DelayedQuantitative, Naive);
  // G[0, 2] at 10 s needs samples up to 12 s. So the first verdict, min(1, 2, 3) = 1 for 10 s,
  // appears only with the step at 12 s.
  EXPECT_EQ(describe(monitor.process_step(sample("x", 1, 10))), "x@10s[]");
  EXPECT_EQ(describe(monitor.process_step(sample("x", 2, 11))), "x@11s[]");
  EXPECT_EQ(describe(monitor.process_step(sample("x", 3, 12))), "x@12s[10s:1.0]");
}

TEST(Monitor, InitialValuesComeFirstAndKeepOutputsFromZero) {
  // The initial values fix the start at zero and are fed as their own evaluations before the step.
  // x comes first although y was initialized first, and the output at 0 s, min(1, 2) = 1, is kept
  // because it is not before the start.
  StlMonitor<double> monitor = must_build(StlMonitor<double>::builder()
                                              .formula(parse("(x > 0) && (y > 0)"))
                                              .initialize_signal(intern("y"), 2)
                                              .initialize_signal(intern("x"), 1));
  EXPECT_EQ(monitor.start_time(), Duration::zero());
  const MonitorOutput<double> out = monitor.process_step(sample("x", 5, 3));
  ASSERT_EQ(out.evaluations.size(), 3u);
  EXPECT_EQ(describe(out), "x@0ns[] y@0ns[0ns:1.0] x@3s[]");
  // The input is the step the caller gave, not a released initial value.
  EXPECT_EQ(out.input->timestamp, secs(3));
}

TEST(Monitor, DroppedStepIsStillTheInput) {
  StlMonitor<double> monitor = monitor_for<double>("x > 0");
  monitor.process_step(sample("x", 1, 2));
  ::testing::internal::CaptureStderr();
  // A timestamp equal to the signal's last one is warned about on stderr and dropped, so no
  // evaluation is made.
  const MonitorOutput<double> out = monitor.process_step(sample("x", 1, 2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Ignoring step for signal 'x' at 2s. Timestamp must be strictly increasing "
            "(last: 2s).\n");
  EXPECT_TRUE(out.evaluations.empty());
  // The dropped step is still reported as the input.
  EXPECT_EQ(out.debug_string(),
            "MonitorOutput { input: Some(Step { signal: \"x\", value: 1.0, timestamp: 2s }), "
            "evaluations: [] }");
}

TEST(Monitor, BatchIsStablySortedByTimestamp) {
  StlMonitor<bool> monitor = monitor_for<bool>("y > 0", Semantics::DelayedQualitative);
  ::testing::internal::CaptureStderr();
  // After the stable sort, x at 1 s comes first and the two y steps at 2 s keep their given order,
  // so the second one (value 6) is the one dropped.
  const MonitorOutput<bool> out =
      monitor.update_batch({sample("y", 5, 2), sample("x", 1, 1), sample("y", 6, 2)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Ignoring step for signal 'y' at 2s. Timestamp must be strictly increasing "
            "(last: 2s).\n");
  ASSERT_EQ(out.evaluations.size(), 2u);
  EXPECT_EQ(out.evaluations[0].sync_step.signal, "x");
  EXPECT_EQ(out.evaluations[1].sync_step.value, 5.0);
  // The input is the last step after sorting: the second y.
  ASSERT_TRUE(out.input.has_value());
  EXPECT_EQ(out.input->value, 6.0);
  // The start time comes from the earliest step after sorting, not the first step given.
  EXPECT_EQ(monitor.start_time(), secs(1));
}

TEST(Monitor, BatchReleasesInitialValuesOnce) {
  StlMonitor<double> monitor = must_build(StlMonitor<double>::builder()
                                              .formula(parse("(x > 0) && (y > 0)"))
                                              .initialize_signals_to_zero());
  // The zero initial values are released before the batch's first sorted step. x at 1 s and 2 s
  // then interleave with y at 2 s and 3 s. At 1 s, x = 1 and y = 0 give min(1, 0) = 0. At 2 s, x =
  // 2 and y = 1 give 1.
  const MonitorOutput<double> out = monitor.update_batch(
      {sample("y", 1, 2), sample("x", 1, 1), sample("x", 2, 2), sample("y", 3, 3)});
  EXPECT_EQ(describe(out), "x@0ns[] y@0ns[0ns:0.0] x@1s[] y@2s[1s:0.0] x@2s[2s:1.0] y@3s[]");
}

TEST(Monitor, EmptyBatchChangesNothing) {
  StlMonitor<double> monitor = monitor_for<double>("x > 0");
  // An empty batch leaves the start time unset and reports no input.
  const MonitorOutput<double> out = monitor.update_batch({});
  EXPECT_FALSE(out.input.has_value());
  EXPECT_TRUE(out.evaluations.empty());
  EXPECT_EQ(monitor.start_time(), std::nullopt);
  EXPECT_EQ(out.debug_string(), "MonitorOutput { input: None, evaluations: [] }");
}

template <class T>
std::string run(StlMonitor<T>& monitor, const std::vector<Step<double>>& steps) {
  std::string s;
  for (const Step<double>& step : steps) {
    s += describe(monitor.process_step(step));
    s += '|';
  }
  return s;
}

TEST(Monitor, ResetGivesTheSameOutputsAgain) {
  const std::vector<Step<double>> steps = {sample("y", 1, 1), sample("x", -1, 2),
                                           sample("y", -2, 2.5), sample("x", 3, 4)};
  const std::vector<Step<double>> later = {sample("x", 1, 10), sample("y", 1, 11)};
  // Both algorithms must repeat their first outputs after reset, which includes resetting the
  // operator tree's window state.
  for (Algorithm algorithm : {Incremental, Naive}) {
    SCOPED_TRACE(text_form(algorithm));
    StlMonitor<double> monitor = must_build(StlMonitor<double>::builder()
                                                .formula(parse("(x > 0) || (y < 0)"))
                                                .algorithm(algorithm)
                                                .initialize_signal(intern("x"), 1)
                                                .initialize_signal(intern("y"), -1));
    const std::string first = run(monitor, steps);
    run(monitor, later);
    monitor.reset();
    // With initial values, reset puts the start time back to zero instead of unsetting it.
    EXPECT_EQ(monitor.start_time(), Duration::zero());
    // The older samples are accepted again: no warning.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(monitor, steps), first);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(Monitor, ResetWithoutInitialValuesClearsTheStartTime) {
  StlMonitor<bool> monitor = monitor_for<bool>("x > 0", Semantics::DelayedQualitative);
  monitor.process_step(sample("x", 1, 10));
  // Without initial values, reset unsets the start. A step at 3 s, earlier than the 10 s seen
  // before, then becomes the new start.
  monitor.reset();
  EXPECT_EQ(monitor.start_time(), std::nullopt);
  EXPECT_EQ(describe(monitor.process_step(sample("x", 1, 3))), "x@3s[3s:true]");
  EXPECT_EQ(monitor.start_time(), secs(3));
}

// ---------------------------------------------------------------------------------------------
// Configuration text

TEST(Monitor, ConfigurationTexts) {
  struct Case {
    const char* formula;
    Semantics semantics;
    Algorithm algorithm;
    SignalInterpolation interpolation;
    const char* text;
  };
  // The specification line prints the formula as the chosen algorithm holds it. Under Incremental
  // an implication appears as ¬a v b and x >= 3 as ¬(x < 3), while Naive keeps →. Temporal Depth
  // is 0ns without temporal operators and 5s for G[0, 5].
  const Case cases[] = {
      {"x > 1 -> y > 2", Semantics::DelayedQuantitative, Incremental, ZOH,
       "STL Monitor Configuration:\n"
       "  Specification: (\u00ac(x > 1)) v (y > 2)\n"
       "  Algorithm: Incremental\n"
       "  Semantics: DelayedQuantitative\n"
       "  Signal interpolation: ZeroOrderHold\n"
       "  Temporal Depth: 0ns\n"},
      {"x > 1 -> y > 2", Semantics::DelayedQualitative, Naive, ZOH,
       "STL Monitor Configuration:\n"
       "  Specification: (x > 1) \u2192 (y > 2)\n"
       "  Algorithm: Naive\n"
       "  Semantics: DelayedQualitative\n"
       "  Signal interpolation: ZeroOrderHold\n"
       "  Temporal Depth: 0ns\n"},
      {"G[0, 5](x > 0.5)", Semantics::DelayedQuantitative, Incremental, ZOH,
       "STL Monitor Configuration:\n"
       "  Specification: G[0, 5](x > 0.5)\n"
       "  Algorithm: Incremental\n"
       "  Semantics: DelayedQuantitative\n"
       "  Signal interpolation: ZeroOrderHold\n"
       "  Temporal Depth: 5s\n"},
      {"G[0, 5](x > 0.5)", Semantics::DelayedQuantitative, Naive, ZOH,
       "STL Monitor Configuration:\n"
       "  Specification: G[0, 5](x > 0.5)\n"
       "  Algorithm: Naive\n"
       "  Semantics: DelayedQuantitative\n"
       "  Signal interpolation: ZeroOrderHold\n"
       "  Temporal Depth: 5s\n"},
      {"x >= 3", Semantics::EagerQualitative, Incremental, Linear,
       "STL Monitor Configuration:\n"
       "  Specification: \u00ac(x < 3)\n"
       "  Algorithm: Incremental\n"
       "  Semantics: EagerQualitative\n"
       "  Signal interpolation: Linear\n"
       "  Temporal Depth: 0ns\n"},
  };
  for (const Case& c : cases) {
    // Zero fill lets the two-signal formula build; it does not change the printed text.
    StlMonitor<double> monitor = must_build(StlMonitor<double>::builder()
                                                .formula(parse(c.formula))
                                                .semantics(c.semantics)
                                                .algorithm(c.algorithm)
                                                .signal_interpolation(c.interpolation)
                                                .initialize_signals_to_zero());
    EXPECT_EQ(monitor.to_string(), c.text);
  }
}

TEST(Monitor, ConfigurationListsVariables) {
  Variables variables;
  StlMonitor<double> monitor =
      must_build(StlMonitor<double>::builder().formula(parse("x > $a")).variables(variables));
  const std::string head =
      "STL Monitor Configuration:\n"
      "  Specification: x > $a\n"
      "  Algorithm: Incremental\n"
      "  Semantics: DelayedQuantitative\n"
      "  Signal interpolation: ZeroOrderHold\n"
      "  Temporal Depth: 0ns\n";
  // An empty variable map adds no Variables section.
  EXPECT_EQ(monitor.to_string(), head);
  variables.set("a", 1);
  variables.set("b", 2.5);
  const std::string text = monitor.to_string();
  const std::string a_line = "    $a = 1\n";
  const std::string b_line = "    $b = 2.5\n";
  // Each variable gets a line after a Variables: header. The test accepts either order of the two
  // lines.
  EXPECT_TRUE(text == head + "  Variables:\n" + a_line + b_line ||
              text == head + "  Variables:\n" + b_line + a_line)
      << text;
}

// ---------------------------------------------------------------------------------------------
// Stops inside the tree

TEST(Monitor, MissingVariableStopsOneCallOnly) {
  Variables variables;
  StlMonitor<double> monitor =
      must_build(StlMonitor<double>::builder().formula(parse("x > $a")).variables(variables));
  // The missing variable throws a Stop out of process_step, and the monitor stays usable
  // afterwards.
  EXPECT_EQ(stop_message([&] { monitor.process_step(sample("x", 2, 1)); }),
            "Variable 'a' not found in context");
  // The synchronizer recorded the stopped step's timestamp.
  ::testing::internal::CaptureStderr();
  // The same step again is dropped with a warning, which shows that its timestamp was recorded
  // before the stop.
  EXPECT_EQ(describe(monitor.process_step(sample("x", 2, 1))), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  variables.set("a", 0.5);
  // Once $a is set, x = 2 against 0.5 gives 1.5.
  EXPECT_EQ(describe(monitor.process_step(sample("x", 2, 2))), "x@2s[2s:1.5]");
}

// A step whose time plus the lookahead lies beyond the largest duration is refused before
// anything changes: the next good steps give what a monitor that never saw it gives, one by one
// and in batches, with either algorithm.
TEST(Monitor, ATimeBeyondTheLookaheadIsRefusedAndChangesNothing) {
  // from_secs_f64 converts this seconds value. The expected text for x > 0 below shows the whole
  // seconds it becomes.
  const Step<double> bad = {intern("x"), 3, Duration::from_secs_f64(1.8446744073709550e19)};
  const std::vector<Step<double>> before = {sample("x", 1, 0), sample("x", 2, 1)};
  const std::vector<Step<double>> after = {sample("x", -1, 2), sample("x", 5, 20),
                                           sample("x", 0, 40)};
  struct Case {
    const char* formula;
    Algorithm algorithm;
  };
  const Case cases[] = {
      {"F[0, 10000](x > 0)", Algorithm::Incremental},
      {"F[0, 10000](x > 0)", Algorithm::Naive},
      {"G[0, 1000]((x > 0) U[0, 2000] (x > 1))", Algorithm::Incremental},
      {"x > 0", Algorithm::Incremental},
  };
  for (const Case& c : cases) {
    for (bool batch : {false, true}) {
      SCOPED_TRACE(std::string(c.formula) + (batch ? ", in batches" : ", one by one") +
                   (c.algorithm == Algorithm::Naive ? ", naive" : ""));
      StlMonitor<double> clean =
          monitor_for<double>(c.formula, Semantics::DelayedQuantitative, c.algorithm);
      StlMonitor<double> refusing =
          monitor_for<double>(c.formula, Semantics::DelayedQuantitative, c.algorithm);
      // Feeds single steps joined by spaces, or one batch under a single describe, so clean and
      // refusing are always fed the same way.
      const auto feed_all = [batch](StlMonitor<double>& m, const std::vector<Step<double>>& steps) {
        if (batch) return describe(m.update_batch(steps));
        std::string out;
        for (const Step<double>& step : steps) out += describe(m.process_step(step)) + ' ';
        return out;
      };
      // Before the refused step, both monitors have seen the same good steps.
      EXPECT_EQ(feed_all(refusing, before), feed_all(clean, before));
      if (std::string_view(c.formula) == "x > 0") {
        // Without a lookahead, every time fits.
        EXPECT_EQ(describe(refusing.process_step(bad)),
                  "x@18446744073709549568s[18446744073709549568s:3.0]");
        continue;
      }
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(stop_message([&] {
                  if (batch) {
                    // In batch mode, a good step at 1.5 s precedes the refused one. The comparison
                    // afterwards requires that it left no trace in the refusing monitor either.
                    refusing.update_batch({sample("x", 7, 1.5), bad});
                  } else {
                    refusing.process_step(bad);
                  }
                }),
                "overflow when adding durations");
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      // After the refusal, the refusing monitor gives the same outputs as one that never saw these
      // steps.
      EXPECT_EQ(feed_all(refusing, after), feed_all(clean, after));
    }
  }
}

TEST(Monitor, StepsQueuedBehindAStopAreFedFirstNextTime) {
  Variables variables;
  // Zero fill queues the initial values x and y at 0 ahead of any step. Only x reaches the
  // variable predicate.
  StlMonitor<bool> monitor = must_build(StlMonitor<bool>::builder()
                                            .formula(parse("(x > $a) || (y > 0)"))
                                            .semantics(Semantics::DelayedQualitative)
                                            .variables(variables)
                                            .initialize_signals_to_zero());
  // The released x at 0 reaches the variable predicate first and stops the call.
  EXPECT_EQ(stop_message([&] { monitor.process_step(sample("y", 1, 1)); }),
            "Variable 'a' not found in context");
  variables.set("a", -1);
  // The queued y at 0 and y at 1 s are fed first, then x at 2 s. No output appears yet because x
  // has no value before 2 s.
  const MonitorOutput<bool> out = monitor.process_step(sample("x", 1, 2));
  EXPECT_EQ(describe(out), "y@0ns[] y@1s[] x@2s[]");
  // The lost x at 0 leaves the disjunction without a value before 2 s.
  EXPECT_EQ(describe(monitor.process_step(sample("y", 1, 3))), "y@3s[2s:true]");
}

// Shuffled batches with runs of equal timestamps over several signals are fed in the order of a
// stable sort: equal times keep their given order, and of a signal's equal times the first one
// given is kept. Long batches take the sort's general path, short ones its small-range path.
TEST(Monitor, BatchOrderIsStableAtAnyLength) {
  // One of these names takes every third step, so all three signals have runs of equal times.
  const Name names[] = {intern("x"), intern("y"), intern("z")};
  for (const std::size_t length : {std::size_t{12}, std::size_t{200}, std::size_t{5000}}) {
    SCOPED_TRACE(length);
    std::vector<Step<double>> batch;
    // Signals cycle through x, y and z, and values through -3 to 3. Each run of five indices
    // shares a time of ((i / 5) % 40) * 0.5 s. For example, i = 0 to 4 fall at 0 s and i = 5 to 9
    // at 0.5 s, and i = 200 wraps back to 0 s, so long batches repeat times for the same signal.
    for (std::size_t i = 0; i < length; ++i) {
      batch.push_back(Step<double>{names[i % 3], static_cast<double>(i % 7) - 3.0,
                                   secs(static_cast<double>((i / 5) % 40) * 0.5),
                                   Duration::open_end()});
    }
    // Seeding with the length gives each length its own shuffle, the same on every run.
    std::mt19937 rng(static_cast<unsigned>(length));
    std::shuffle(batch.begin(), batch.end(), rng);
    std::vector<Step<double>> ordered = batch;
    // The expected order: std::stable_sort by timestamp, which keeps equal times in their shuffled
    // order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    StlMonitor<double> batched = monitor_for<double>("x > 0");
    StlMonitor<double> stepped = monitor_for<double>("x > 0");
    ::testing::internal::CaptureStderr();
    std::string want;
    for (const Step<double>& step : ordered) {
      const std::string one = describe(stepped.process_step(step));
      // A dropped single step describes as empty. Skipping those keeps the joined text comparable
      // with the batch's single describe.
      if (!one.empty()) want += (want.empty() ? "" : " ") + one;
    }
    // The batch gets the unsorted steps; the monitor must sort them itself.
    const MonitorOutput<double> got = batched.update_batch(batch);
    const std::string dropped = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(describe(got), want);
    // The reported input is the last step after sorting.
    EXPECT_EQ(got.input->signal, ordered.back().signal);
    EXPECT_EQ(got.input->value, ordered.back().value);
    // Repeated times for a signal guarantee dropped steps, and so a warning.
    EXPECT_NE(dropped, "");
  }
}

// A batch after a stop: the steps left in the queue come first, then the batch's own.
TEST(Monitor, BatchAfterAStopFeedsTheQueuedStepsFirst) {
  Variables variables;
  StlMonitor<bool> monitor = must_build(StlMonitor<bool>::builder()
                                            .formula(parse("(x > $a) || (y > 0)"))
                                            .semantics(Semantics::DelayedQualitative)
                                            .variables(variables)
                                            .initialize_signals_to_zero());
  // The stop comes from the released x at 0 during the first sorted step.
  EXPECT_EQ(stop_message([&] { monitor.update_batch({sample("y", 1, 1), sample("y", 1, 4)}); }),
            "Variable 'a' not found in context");
  variables.set("a", -1);
  ::testing::internal::CaptureStderr();
  // Only the steps already queued at the stop, y at 0 and 1 s, carry over. y at 4 s from the
  // stopped batch never appears, which is why y at 3 s is accepted here.
  const MonitorOutput<bool> out = monitor.update_batch(
      {sample("y", 1, 3), sample("x", 1, 2), sample("y", 1, 3), sample("x", 1, 5)});
  // The second y at 3 s is dropped, after the steps queued behind the stop were fed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Ignoring step for signal 'y' at 3s. Timestamp must be strictly increasing "
            "(last: 3s).\n");
  // At 2 s, x = 1 > -1 makes the disjunction true. At 3 s, both y = 1 > 0 and x hold.
  EXPECT_EQ(describe(out), "y@0ns[] y@1s[] x@2s[] y@3s[2s:true] x@5s[3s:true]");
  EXPECT_EQ(out.input->timestamp, secs(5));
}

// A batch's result keeps the steps it wrote over in the batch's storage: a copy holds a copy of
// that storage, and a result that a single step is written into in place gives it up.
TEST(Monitor, BatchResultsCopyAndTakeSingleStepsInPlace) {
  const auto make = [] {
    return must_build(StlMonitor<double>::builder()
                          .formula(parse("(x > 0) && (y > 0)"))
                          .initialize_signals_to_zero());
  };
  StlMonitor<double> monitor = make();
  StlMonitor<double> other = make();
  ::testing::internal::CaptureStderr();
  // The first step releases the initial values, whose evaluations are copies; the later ones go
  // over the batch, down one place past the repeated y, which is dropped.
  std::optional<MonitorOutput<double>> original =
      monitor.update_batch({sample("y", 1, 2), sample("x", 1, 1), sample("y", 5, 2),
                            sample("x", 2, 2), sample("y", 3, 3)});
  MonitorOutput<double> assigned =
      other.update_batch({sample("x", 4, 1), sample("y", 4, 1), sample("x", 4, 2)});
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  const std::string text = "x@0ns[] y@0ns[0ns:0.0] x@1s[] y@2s[1s:0.0] x@2s[2s:1.0] y@3s[]";
  ASSERT_EQ(describe(*original), text);
  MonitorOutput<double> copied(*original);
  assigned = *original;
  // Destroying the original afterwards shows that both copies hold their own data.
  original.reset();
  EXPECT_EQ(describe(copied), text);
  EXPECT_EQ(describe(assigned), text);

  // Pending again after the reset, the initial values take the queue: three evaluations added
  // one by one. The next step is admitted directly.
  monitor.reset();
  // Writing into `copied` in place replaces its batch content. After the reset, the initial values
  // x and y at 0 are fed before x at 1 s.
  monitor.process_step(sample("x", 2, 1), copied);
  EXPECT_EQ(describe(copied), "x@0ns[] y@0ns[0ns:0.0] x@1s[]");
  // With no values pending, only y at 2 s is evaluated. The output at 1 s, with x = 2 and y = 0,
  // is min(2, 0) = 0.
  monitor.process_step(sample("y", 2, 2), assigned);
  EXPECT_EQ(describe(assigned), "y@2s[1s:0.0]");
}

// ---------------------------------------------------------------------------------------------
// The direct road agrees with the queue

// The general path every step could take: the synchronizer's checks and queue for each step,
// the root fed from the queue, the start-time filter. A copy of the monitor's own tree serves.
template <class T>
class QueueRoad {
 public:
  // Clones the monitor's root, so both run the same tree independently. It copies the initial
  // values so that reset can restore them.
  explicit QueueRoad(StlMonitor<T>& monitor)
      : root_(monitor.root().clone()), sync_(SignalInterpolation::ZeroOrderHold) {
    initial_values_ = monitor.synchronizer().initial_values();
    reset();
  }

  // The input is set even when the synchronizer then drops the step, as the monitor reports it.
  MonitorOutput<T> process_step(const Step<double>& step) {
    MonitorOutput<T> out;
    out.input = step;
    feed(step, out);
    return out;
  }

  // The batch is taken by value so a private copy can be sorted. stable_sort keeps equal
  // timestamps in their given order.
  MonitorOutput<T> update_batch(std::vector<Step<double>> steps) {
    MonitorOutput<T> out;
    if (steps.empty()) return out;
    std::stable_sort(steps.begin(), steps.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    for (const Step<double>& step : steps) feed(step, out);
    // As in the monitor, the input is the last step after sorting.
    out.input = steps.back();
    return out;
  }

  // Makes the initial values pending again. The start is fixed at zero only if there are any;
  // otherwise the next fed step sets it.
  void reset() {
    root_->reset();
    sync_.reset();
    sync_.set_initial_values(initial_values_);
    start_.reset();
    if (!initial_values_.empty()) start_ = Duration::zero();
  }

 private:
  // evaluate checks and queues the step, with pending initial values released ahead of it. Every
  // queued step is then fed to the root in order and recorded as an evaluation, and its outputs
  // are kept unless they are earlier than the start.
  void feed(const Step<double>& step, MonitorOutput<T>& out) {
    sync_.evaluate(step);
    // The first step sets the start even if the synchronizer dropped it.
    if (!start_) start_ = step.timestamp;
    while (sync_.has_queued()) {
      const Step<double> synced = sync_.front();
      sync_.pop_front();
      std::vector<Step<T>> outputs;
      root_->update(synced, outputs);
      out.evaluations.add(synced);
      for (const Step<T>& output : outputs) {
        // Written as !(a < b) so that outputs exactly at the start time are kept.
        if (!(output.timestamp < *start_)) out.evaluations.add_output(output);
      }
    }
  }

  OperatorPtr<T> root_;
  Synchronizer sync_;
  InitialValues initial_values_;
  std::optional<Duration> start_;
};

// Random traces over many names (so that names share slots of the synchronizer's recent-name
// cache), with late and repeated samples, samples at time 0, a name with another thread's
// storage, single steps, batches of up to `longest_batch` steps (longer ones shuffled half of the
// time), results written over used ones, resets and moves.
template <class T>
void expect_roads_agree(std::string_view formula, Semantics semantics, unsigned seed,
                        int longest_batch = 3) {
  SCOPED_TRACE(::testing::Message() << formula << " seed " << seed);
  // Zero fill gives formulas over two or more signals initial values, which are released with the
  // first step after each reset.
  StlMonitor<T> monitor = must_build(StlMonitor<T>::builder()
                                         .formula(parse(formula))
                                         .semantics(semantics)
                                         .initialize_signals_to_zero());
  QueueRoad<T> reference(monitor);
  std::vector<Name> names;
  for (const char* name : {"x", "y", "z", "a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
    names.push_back(intern(name));
  }
  // x interned on another thread has separate storage but compares equal. It checks that the
  // monitor and its cache match names by content.
  Name foreign_x;
  std::thread([&] { foreign_x = intern("x"); }).join();
  names.push_back(foreign_x);

  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick_name(0, names.size() - 1);
  std::uniform_int_distribution<int> value(-3, 3);
  std::uniform_int_distribution<int> action(0, 99);
  // Keyed by content, so the foreign x and x share one entry, the latest time generated for that
  // name.
  std::map<std::string_view, double> last_time;
  double clock = 0;
  const auto next_step = [&] {
    // Mostly x and y; any name now and then.
    const Name name = action(rng) < 70 ? names[action(rng) % 2] : names[pick_name(rng)];
    double at = clock;
    const int kind = action(rng);
    // Of every 100 steps, 10 reuse the name's latest time, 5 go to 0, and 10 go up to 0.75 s back
    // from the clock. The other 75 advance the shared clock by 0.25, 0.5 or 0.75 s.
    if (kind < 10) {
      at = last_time[name.view()];  // repeated: dropped unless it is the name's first
    } else if (kind < 15) {
      at = 0;
    } else if (kind < 25) {
      at = std::max(0.0, clock - 0.75);  // late for this name, perhaps
    } else {
      clock += 0.25 * (1 + action(rng) % 3);
      at = clock;
    }
    // The maximum is kept so that a late step never lowers the name's latest time.
    last_time[name.view()] = std::max(last_time[name.view()], at);
    return Step<double>{name, static_cast<double>(value(rng)), secs(at), Duration::open_end()};
  };

  // One result written into again and again, so writing in place over older content is compared
  // too.
  MonitorOutput<T> reused;
  ::testing::internal::CaptureStderr();
  // Per call, out of 100 draws: 60 are single steps, 15 are single steps written into `reused`, 18
  // are batches, 3 are resets of both sides, and 4 move the monitor out and back.
  for (int i = 0; i < 600; ++i) {
    const int kind = action(rng);
    MonitorOutput<T> got;
    MonitorOutput<T> want;
    if (kind < 60) {
      const Step<double> step = next_step();
      got = monitor.process_step(step);
      want = reference.process_step(step);
    } else if (kind < 75) {
      const Step<double> step = next_step();
      monitor.process_step(step, reused);
      got = reused;
      want = reference.process_step(step);
    } else if (kind < 93) {
      // Lengths run from 0 to longest_batch, so empty batches occur.
      std::vector<Step<double>> batch(action(rng) % (longest_batch + 1));
      for (Step<double>& step : batch) step = next_step();
      // Shuffling applies only to long batches, half of the time. Short ones stay in generation
      // order, which may already be unsorted.
      if (longest_batch > 3 && action(rng) < 50) std::shuffle(batch.begin(), batch.end(), rng);
      got = monitor.update_batch(batch);
      want = reference.update_batch(batch);
    } else if (kind < 96) {
      monitor.reset();
      reference.reset();
      last_time.clear();
      clock = 0;
      continue;
    } else {
      // The monitor must survive a move out and back with its state intact. The next compared call
      // would show any loss.
      StlMonitor<T> moved = std::move(monitor);
      monitor = std::move(moved);
      continue;
    }
    // debug_string covers the input and every evaluation and output, so any difference shows up
    // here.
    ASSERT_EQ(got.debug_string(), want.debug_string()) << "at call " << i;
  }
  // Some samples were late.
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
}

// The fixture only picks, by T, a semantics whose outputs have that type.
template <class T>
class DirectRoad : public ::testing::Test {
 protected:
  // The semantics whose outputs are of type T, the eager one for truth values.
  static constexpr Semantics semantics = std::is_same_v<T, bool> ? Semantics::EagerQualitative
                                         : std::is_same_v<T, double>
                                             ? Semantics::DelayedQuantitative
                                             : Semantics::RobustnessInterval;
};
TYPED_TEST_SUITE(DirectRoad, ValueTypes);

TYPED_TEST(DirectRoad, AgreesWithTheQueue) {
  using T = TypeParam;
  const Semantics semantics = TestFixture::semantics;
  const std::string_view formulas[] = {
      "x > 0",
      "true",
      "G[0, 1](x > 0)",
      "F[0, 1](x > 0) && G[0.5, 1](y < 1)",
      "(x > 1) U[0, 1] ((y > 0) || (z < 0))",
  };
  // Five formulas times four rounds use the seeds 1 to 20, so a failure can be rerun from the seed
  // in its trace.
  unsigned seed = 1;
  for (const std::string_view formula : formulas) {
    for (int round = 0; round < 4; ++round) expect_roads_agree<T>(formula, semantics, seed++);
  }
}

// Long batches, in order or shuffled, with late and repeated samples among them: the sort, the
// steps dropped inside a batch and the initial values a batch releases.
TYPED_TEST(DirectRoad, AgreesWithTheQueueInLongBatches) {
  using T = TypeParam;
  const Semantics semantics = TestFixture::semantics;
  const std::string_view formulas[] = {
      "x > 0",
      "F[0, 1](x > 0) && G[0.5, 1](y < 1)",
      "(x > 1) U[0, 1] ((y > 0) || (z < 0))",
  };
  // Seeds from 100 keep these traces apart from the short-batch ones.
  unsigned seed = 100;
  for (const std::string_view formula : formulas) {
    for (int round = 0; round < 3; ++round) {
      expect_roads_agree<T>(formula, semantics, seed++, 300);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Naive and incremental agree

namespace differential {

// A random formula over x whose windows start at 0 and end at a multiple of `period`. On a
// trace sampled every `period`, every time either algorithm reports is then a sample time, and
// the value held at a window's start is a sample inside it: zero-order hold and the naive
// algorithm's sample-exact evaluation coincide there.
std::string random_formula(std::mt19937& rng, int depth, double period) {
  // At depth 0 only the two atoms can be drawn, so nesting stops after `depth` levels.
  std::uniform_int_distribution<int> pick(0, depth <= 0 ? 1 : 8);
  std::uniform_int_distribution<int> threshold(-2, 2);
  std::uniform_int_distribution<int> bound(0, 3);
  const auto window = [&] {
    std::string text = "[0, ";
    // The window end is 0 to 3 periods, for example 0.75 for period 0.25 and bound 3, always a
    // sample-time distance.
    write_plain_number(text, bound(rng) * period);
    return text + "]";
  };
  // Each operand is parenthesized so that operator precedence cannot regroup the parts.
  const auto sub = [&] { return "(" + random_formula(rng, depth - 1, period) + ")"; };
  switch (pick(rng)) {
    case 0:
      return "x > " + std::to_string(threshold(rng));
    case 1:
      return "x < " + std::to_string(threshold(rng));
    case 2:
      return "!" + sub();
    case 3:
      return sub() + " && " + sub();
    case 4:
      return sub() + " || " + sub();
    case 5:
      return sub() + " -> " + sub();
    case 6:
      return "F" + window() + sub();
    case 7:
      return "G" + window() + sub();
    default:
      return sub() + " U" + window() + " " + sub();
  }
}

// Collects every verdict over the whole trace. A later verdict for the same time overwrites an
// earlier one, leaving the final value per time.
template <class T>
std::map<Duration, T> verdict_map(StlMonitor<T>& monitor, const std::vector<Step<double>>& trace) {
  std::map<Duration, T> verdicts;
  for (const Step<double>& step : trace) {
    for (const Step<T>& v : monitor.process_step(step).verdicts()) verdicts[v.timestamp] = v.value;
  }
  return verdicts;
}

template <class T>
class NaiveAgreesWithIncremental : public ::testing::Test {};
using DelayedValueTypes = ::testing::Types<bool, double>;
TYPED_TEST_SUITE(NaiveAgreesWithIncremental, DelayedValueTypes);

TYPED_TEST(NaiveAgreesWithIncremental, OnRandomTraces) {
  using T = TypeParam;
  const Semantics semantics =
      std::is_same_v<T, bool> ? Semantics::DelayedQualitative : Semantics::DelayedQuantitative;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> value(-4, 4);
  std::uniform_int_distribution<int> length(5, 40);
  std::uniform_int_distribution<int> choice(0, 3);
  // Binary fractions, so that sample times and window ends add up exactly.
  const double periods[] = {0.25, 0.5, 1, 2};
  const double starts[] = {0, 1.75, 10, 1000};
  // One zero sample in three is -0, so that x > 0 gives both zeros; drawn apart from rng.
  std::mt19937 signs(20240612);
  const auto text = [](const T& v) {
    std::string out;
    write_debug_value(out, v);
    return out;
  };
  std::size_t compared = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const double period = periods[choice(rng)];
    const double start = starts[choice(rng)];
    const std::string formula = random_formula(rng, 3, period);
    std::vector<Step<double>> trace;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      const double x = value(rng);
      // Samples fall at start + i·period. A zero becomes -0 when the separate signs generator
      // gives a multiple of 3, so the formula draws from rng stay the same.
      trace.push_back(sample("x", x == 0 && signs() % 3 == 0 ? -0.0 : x, start + i * period));
    }
    StlMonitor<T> incremental = monitor_for<T>(formula, semantics, Incremental);
    StlMonitor<T> naive = monitor_for<T>(formula, semantics, Naive);
    const std::map<Duration, T> expected = verdict_map(incremental, trace);
    const std::map<Duration, T> actual = verdict_map(naive, trace);
    // Only times reported by both algorithms are compared; times reported by the naive algorithm
    // alone are skipped.
    for (const auto& [t, v] : actual) {
      const auto it = expected.find(t);
      if (it == expected.end()) continue;
      ++compared;
      ASSERT_TRUE(testing::same_value(v, it->second))
          << formula << " at " << debug_duration(t) << " trial " << trial << ": naive " << text(v)
          << ", incremental " << text(it->second);
    }
  }
  // Most time points are reported by both.
  EXPECT_GT(compared, 4000u);
}

// Any windows and irregular sampling: eager verdicts are final, so they equal the delayed ones
// at every time both report, and every RoSI interval for a time contains its robustness.
TEST(ModesAgree, OnIrregularTraces) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(-4, 4);
  std::uniform_int_distribution<int> length(5, 40);
  std::uniform_int_distribution<int> gap(1, 4);
  std::uniform_int_distribution<int> offset(0, 2);
  std::size_t compared = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // Windows are built as [0, n] with whole-second ends, since the period is 1.
    std::string formula = random_formula(rng, 3, 1);
    // Shift some windows' starts away from 0.
    for (std::size_t at = formula.find("[0, "); at != std::string::npos;
         at = formula.find("[0, ", at + 1)) {
      // A third of the windows keep their start at 0. The rest become [n / 2, n] with integer
      // division, so [0, 3] becomes [1, 3] and [0, 1] becomes [0, 1].
      if (offset(rng) == 0) continue;
      const std::size_t end = formula.find(']', at);
      // Offset 4 skips "[0, " so that stoi reads the integer end.
      const int upper = std::stoi(formula.substr(at + 4, end - at - 4));
      formula.replace(at, end - at + 1,
                      "[" + std::to_string(upper / 2) + ", " + std::to_string(upper) + "]");
    }
    std::vector<Step<double>> trace;
    double at = 0;
    // Gaps of 0.5 to 2 s make the sampling irregular.
    for (int i = 0, n = length(rng); i < n; ++i, at += gap(rng) * 0.5) {
      trace.push_back(sample("x", value(rng), at));
    }
    StlMonitor<bool> delayed = monitor_for<bool>(formula, Semantics::DelayedQualitative);
    StlMonitor<bool> eager = monitor_for<bool>(formula, Semantics::EagerQualitative);
    StlMonitor<double> robustness = monitor_for<double>(formula, Semantics::DelayedQuantitative);
    StlMonitor<RI> rosi = monitor_for<RI>(formula, Semantics::RobustnessInterval);
    const std::map<Duration, bool> truth = verdict_map(delayed, trace);
    const std::map<Duration, bool> early = verdict_map(eager, trace);
    const std::map<Duration, double> rho = verdict_map(robustness, trace);
    std::map<Duration, std::vector<RI>> intervals;
    for (const Step<double>& step : trace) {
      // RoSI may give several intervals for one time as they narrow, so all of them are kept, not
      // only the last.
      for (const SyncStepResult<RI>& result : rosi.process_step(step).evaluations) {
        for (const Step<RI>& out : result.outputs) intervals[out.timestamp].push_back(out.value);
      }
    }
    for (const auto& [t, v] : truth) {
      SCOPED_TRACE(::testing::Message() << formula << " at " << debug_duration(t));
      ++compared;
      // Eager verdicts need not cover every time, but where one exists it must equal the delayed
      // truth.
      if (const auto it = early.find(t); it != early.end()) {
        ASSERT_EQ(it->second, v);
      }
      // Every time with a delayed qualitative verdict must also have a robustness verdict.
      ASSERT_TRUE(rho.contains(t));
      for (const RI& interval : intervals[t]) {
        // Every interval given for the time, early or final, must be consistent with that
        // robustness.
        ASSERT_TRUE(testing::holds_in_order(interval, rho.at(t)))
            << "[" << debug_number(interval.lower) << ", " << debug_number(interval.upper)
            << "] against " << debug_number(rho.at(t));
      }
    }
  }
  EXPECT_GT(compared, 2000u);
}
}  // namespace differential

// ---------------------------------------------------------------------------------------------
// Signed zeros

// x > 0 gives -0 for a sample of -0 and +0 for one of +0; x < 0 gives +0 for both. G and F
// keep the lattice's zero whichever comes first, min(+0, -0) = -0 and max(+0, -0) = +0, through
// both algorithms and as the final RoSI interval.
TEST(Monitor, WindowsKeepTheLatticesZero) {
  struct Case {
    std::string_view formula;
    // One sample a second from 0 s.
    std::vector<double> samples;
    // Times in seconds and their robustness.
    std::vector<std::pair<double, double>> expected;
  };
  const Case cases[] = {
      {"G[0, 5](x > 0)", {-0.0, 0.0, 1, 2, 3, 4, 5, 6, 7, 8}, {{0, -0.0}, {1, 0.0}, {2, 1}}},
      {"G[0, 5](x > 0)", {0.0, -0.0, 1, 2, 3, 4, 5, 6, 7, 8}, {{0, -0.0}, {1, -0.0}, {2, 1}}},
      {"F[0, 5](x > 0)",
       {0.0, -0.0, -1, -2, -3, -4, -5, -6, -7, -8},
       {{0, 0.0}, {1, -0.0}, {2, -1}}},
      {"F[0, 5](x > 0)",
       {-0.0, 0.0, -1, -2, -3, -4, -5, -6, -7, -8},
       {{0, 0.0}, {1, 0.0}, {2, -1}}},
      {"F[0, 5](x < 0)", {-0.0, 0.0, 1, 2, 3, 4, 5, 6, 7, 8}, {{0, 0.0}, {1, 0.0}, {2, -1}}},
  };
  for (const Case& c : cases) {
    std::vector<Step<double>> trace;
    std::string what = std::string(c.formula) + " over x =";
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      trace.push_back(sample("x", c.samples[i], static_cast<double>(i)));
      what += ' ' + debug_number(c.samples[i]);
    }
    for (Algorithm algorithm : {Incremental, Naive}) {
      SCOPED_TRACE(what + ", " + std::string(text_form(algorithm)));
      StlMonitor<double> monitor =
          monitor_for<double>(c.formula, Semantics::DelayedQuantitative, algorithm);
      const std::map<Duration, double> got = differential::verdict_map(monitor, trace);
      for (const auto& [at, robustness] : c.expected) {
        const auto it = got.find(secs(at));
        ASSERT_NE(it, got.end()) << "no verdict at " << at << " s";
        EXPECT_TRUE(testing::same_value(it->second, robustness))
            << "at " << at << " s: " << debug_number(it->second) << ", expected "
            << debug_number(robustness);
      }
    }
    SCOPED_TRACE(what + ", RoSI");
    StlMonitor<RI> rosi = monitor_for<RI>(c.formula, Semantics::RobustnessInterval);
    // verdict_map keeps the last interval per time, which must be the point [r, r] with r's own
    // sign of zero.
    const std::map<Duration, RI> got = differential::verdict_map(rosi, trace);
    for (const auto& [at, robustness] : c.expected) {
      const auto it = got.find(secs(at));
      ASSERT_NE(it, got.end()) << "no interval at " << at << " s";
      EXPECT_TRUE(testing::same_value(it->second, RI{robustness, robustness}))
          << "at " << at << " s: [" << debug_number(it->second.lower) << ", "
          << debug_number(it->second.upper) << "], expected " << debug_number(robustness);
    }
  }
}

}  // namespace
}  // namespace korvo
