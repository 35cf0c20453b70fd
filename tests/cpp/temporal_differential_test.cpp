// The temporal operators against the textbook evaluator: seeded random nestings of F, G, And,
// Or and Not (and then Until and implication as well, and Until over windows of up to 1,000
// sample times) over random traces, in every mode, and the regression cases of
// regression_cases.hpp.
//
// Each seed is one formula and one trace; a failure prints the case and the smallest failing
// case found, and the loop stops at the first failing seed. KORVO_DIFFERENTIAL_SCALE=n runs n
// times as many seeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "operator_harness.hpp"
#include "pointwise_test_support.hpp"
#include "regression_cases.hpp"
#include "same_value.hpp"

namespace korvo::testing {
namespace {

using RI = RobustnessInterval;

enum class Family { WithoutUntil, WithUntil, LongUntil };
enum class Check { DelayedRobustness, DelayedTruth, EagerTruth, Rosi };

struct FamilySetup {
  const char* name;
  FormulaOptions formulas;
  std::uint64_t first_seed;
  int count;
  TraceOptions traces = {};
};

FamilySetup setup(Family family) {
  FormulaOptions formulas;
  if (family == Family::WithoutUntil) return {"WithoutUntil", formulas, 0, 2000};
  formulas.kinds.until = true;
  formulas.kinds.implies = true;
  formulas.until_weight = 3;
  if (family == Family::WithUntil) return {"WithUntil", formulas, 1'000'000, 2000};
  // Windows of up to 1,000 sample times over traces of 1,200.
  formulas.max_depth = 3;
  formulas.bounds = {0, 0.25, 2.5, 25, 250};
  TraceOptions traces;
  traces.length = 1200;
  traces.max_gap = 1;
  return {"LongUntil", formulas, 3'000'000, 30, traces};
}

const char* name_of(Check check) {
  switch (check) {
    case Check::DelayedRobustness:
      return "DelayedRobustness";
    case Check::DelayedTruth:
      return "DelayedTruth";
    case Check::EagerTruth:
      return "EagerTruth";
    case Check::Rosi:
      return "Rosi";
  }
  return "";
}

::testing::AssertionResult run_check(Check check, const FormulaDefinition& f, const Trace& trace) {
  switch (check) {
    case Check::DelayedRobustness:
      return check_delayed<double>(f, trace);
    case Check::DelayedTruth:
      return check_delayed<bool>(f, trace);
    case Check::EagerTruth:
      return check_eager(f, trace);
    case Check::Rosi:
      return check_rosi(f, trace);
  }
  return ::testing::AssertionFailure();
}

// Calls each(s, seed, formula, trace) for `count` seeded cases of a family (scaled for the
// build), a formula and then a trace from each seed, until a test fails.
template <class Each>
void for_each_case(Family family, int count, Each each) {
  const FamilySetup s = setup(family);
  const int cases = scaled_case_count(count);
  for (int i = 0; i < cases && !::testing::Test::HasFailure(); ++i) {
    const std::uint64_t seed = s.first_seed + static_cast<std::uint64_t>(i);
    std::mt19937_64 rng(seed);
    const FormulaPtr f = random_formula(rng, s.formulas);
    each(s, seed, *f, random_trace(rng, s.traces));
  }
}

class TemporalDifferentialTest : public ::testing::TestWithParam<std::tuple<Family, Check>> {};

TEST_P(TemporalDifferentialTest, AgreesWithTheTextbook) {
  const auto [family, check] = GetParam();
  for_each_case(
      family, setup(family).count,
      [check](const FamilySetup&, std::uint64_t seed, const FormulaDefinition& f,
              const Trace& trace) { EXPECT_TRUE(run_check(check, f, trace)) << "seed " << seed; });
}

// Every family in every mode, but long windows under RoSI, whose textbook check folds every
// queued time again at every update.
std::vector<std::tuple<Family, Check>> seeded_cases() {
  std::vector<std::tuple<Family, Check>> cases;
  for (const Family family : {Family::WithoutUntil, Family::WithUntil, Family::LongUntil}) {
    for (const Check check :
         {Check::DelayedRobustness, Check::DelayedTruth, Check::EagerTruth, Check::Rosi}) {
      if (family != Family::LongUntil || check != Check::Rosi) cases.emplace_back(family, check);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeded, TemporalDifferentialTest, ::testing::ValuesIn(seeded_cases()),
                         [](const ::testing::TestParamInfo<std::tuple<Family, Check>>& info) {
                           return std::string(setup(std::get<0>(info.param)).name) + '_' +
                                  name_of(std::get<1>(info.param));
                         });

// Each regression case in every mode, fed exactly as listed; RoSI also after an extension of
// the samples, after which the outputs read under zero-order hold must give every listed time
// its exact robustness.
TEST(TemporalRegressionTest, KnownCases) {
  for (const RegressionCase& c : regression_cases()) {
    SCOPED_TRACE(c.formula);
    const FormulaPtr f = parse_test_formula(c.formula);
    const std::vector<Step<double>> inputs = inputs_of(c.samples);
    EXPECT_TRUE(check_delayed<double>(*f, inputs));
    EXPECT_TRUE(check_delayed<bool>(*f, inputs));
    EXPECT_TRUE(check_eager(*f, inputs));
    EXPECT_TRUE(check_rosi(*f, inputs, {.extend = false}));
    EXPECT_TRUE(check_rosi(*f, inputs));
    // The eager case's outputs are the textbook truth by check_eager; it has no extension.
    if (!c.eager) {
      const OperatorPtr<RI> tree = build_test_tree<RI, false, true>(*f);
      const FeedRecord<RI> record =
          feed_trace(*tree, extend_inputs(*f, inputs, rosi_settling_span(*tree), 0.0));
      for (const auto& [at, robustness] : c.expected) {
        const auto it = record.latest.upper_bound(Duration::from_secs_f64(at));
        ASSERT_NE(it, record.latest.begin()) << "no output at or before " << at;
        EXPECT_TRUE(same_value(std::prev(it)->second, RI{robustness, robustness}))
            << "at " << at << ": " << harness_detail::value_text(std::prev(it)->second);
      }
    }
  }
}

// The Until's change point 2.25 comes after its exact outputs at 2.5 and later, here with x
// starting after y (so only the delayed tree is the reference): the Eventually above keeps its
// windows open for it.
TEST(StaggeredStartTest, AnExactUntilOutputDoesNotCompleteTheWindowAboveBeforeItsChangePoints) {
  const FormulaPtr f = parse_test_formula("F[0, 2]((y > 1) U[0, 0] (F[0, 2](x < 0)))");
  const std::vector<Step<double>> given = inputs_of({
      {"y", 0, 0},     {"x", -1.5, 0.75}, {"x", -2, 1.25}, {"x", 0.5, 1.5},   {"y", 1, 1.5},
      {"x", -1, 2},    {"y", 1, 2},       {"x", 0, 2.5},   {"x", -1.5, 3.25}, {"y", -0.5, 3.25},
      {"x", 1.5, 3.5}, {"y", 1, 3.5},     {"y", 1.5, 4},   {"y", -2, 4.5},    {"x", 2, 5.5},
      {"y", 1.5, 5.5}, {"x", 0.5, 6},     {"y", 1.5, 6},   {"x", -2, 6.25},
  });
  const OperatorPtr<double> delayed = build_test_tree<double, false, false>(*f);
  const OperatorPtr<RI> rosi = build_test_tree<RI, false, true>(*f);
  const std::vector<Step<double>> inputs = extend_inputs(*f, given, rosi_settling_span(*rosi), 0.0);
  const FeedRecord<double> d = feed_trace(*delayed, inputs);
  const FeedRecord<RI> r = feed_trace(*rosi, inputs);
  for (const double at : {2.25, 2.5}) {
    const Duration t = Duration::from_secs_f64(at);
    ASSERT_TRUE(d.latest.contains(t));
    EXPECT_EQ(d.latest.at(t), 0.5);
    for (const std::vector<Step<RI>>& update : r.outputs) {
      for (const Step<RI>& o : update) {
        if (o.timestamp == t) {
          EXPECT_TRUE(harness_detail::rosi_holds(o.value, 0.5))
              << "at " << at << ": " << harness_detail::value_text(o.value);
        }
      }
    }
    ASSERT_TRUE(r.latest.contains(t));
    EXPECT_TRUE(harness_detail::rosi_is(r.latest.at(t), 0.5))
        << "at " << at << ": " << harness_detail::value_text(r.latest.at(t));
  }
}

// Signals whose first samples come at different times: the textbook value is undefined before
// a signal's first sample, so the modes are compared with each other. Once the data run past,
// the last RoSI interval of every time the delayed tree gives is exact and equal to its
// value bit for bit, and each earlier interval contains it in the lattice order; eager truth
// values, read under zero-order hold, equal delayed ones once every signal has started. A value
// missing at the start must not keep a RoSI time (and every later one) open for good.
TEST(StaggeredStartTest, ModesAgreeWhenSignalsStartAtDifferentTimes) {
  using harness_detail::seconds_text;
  FormulaOptions formulas;
  formulas.kinds.until = true;
  formulas.kinds.implies = true;
  formulas.until_weight = 2;
  const int count = scaled_case_count(1500);
  for (int i = 0; i < count && !HasFailure(); ++i) {
    const std::uint64_t seed = 2'000'000 + static_cast<std::uint64_t>(i);
    std::mt19937_64 rng(seed);
    const FormulaPtr f = random_formula(rng, formulas);
    const Trace full = random_trace(rng, TraceOptions{});
    // Each signal loses the samples before a random start of up to 2 s (keeping one).
    Trace trace;
    for (const auto& [signal, samples] : full.signals) {
      const Duration start = Duration::from_nanos((rng() % 9) * 250'000'000);
      std::size_t first = 0;
      while (first + 1 < samples.size() && samples[first].time < start) ++first;
      for (std::size_t k = first; k < samples.size(); ++k) {
        trace.add(signal, samples[k].time, samples[k].value);
      }
    }
    const OperatorPtr<double> delayed = build_test_tree<double, false, false>(*f);
    const OperatorPtr<RI> rosi = build_test_tree<RI, false, true>(*f);
    const std::vector<Step<double>> inputs =
        extend_inputs(*f, feeding_order(trace), rosi_settling_span(*rosi), 0.0);
    const FeedRecord<double> d = feed_trace(*delayed, inputs);
    const FeedRecord<RI> r = feed_trace(*rosi, inputs);
    const std::string where = "seed " + std::to_string(seed) + ": " + formula_source(*f) +
                              "\n  samples: " + describe_inputs(inputs);
    for (const auto& [t, value] : d.latest) {
      // Read under zero-order hold: a RoSI tree may give a time that only repeats the value
      // held there, later than the delayed tree, or not at all.
      const auto after = r.latest.upper_bound(t);
      ASSERT_NE(after, r.latest.begin()) << where << "\n  no RoSI output by " << seconds_text(t);
      EXPECT_TRUE(harness_detail::rosi_is(std::prev(after)->second, value))
          << where << "\n  at " << seconds_text(t) << " RoSI "
          << harness_detail::value_text(std::prev(after)->second) << ", delayed "
          << debug_number(value);
      for (const std::vector<Step<RI>>& update : r.outputs) {
        for (const Step<RI>& o : update) {
          if (o.timestamp != t) continue;
          EXPECT_TRUE(harness_detail::rosi_holds(o.value, value))
              << where << "\n  at " << seconds_text(t) << " RoSI "
              << harness_detail::value_text(o.value) << ", delayed " << debug_number(value);
        }
      }
    }
    const OperatorPtr<bool> delayed_truth = build_test_tree<bool, false, false>(*f);
    const OperatorPtr<bool> eager = build_test_tree<bool, true, false>(*f);
    const FeedRecord<bool> dt = feed_trace(*delayed_truth, inputs);
    const FeedRecord<bool> e = feed_trace(*eager, inputs);
    // Eager outputs skip times already passed by an early verdict; read them under
    // zero-order hold. Before every signal has started, an eager conjunction or disjunction
    // may decide a time from one side alone where the delayed one gives nothing (the other
    // side has no value there, now or later), so the truth values are compared from there on.
    Duration all_started = Duration::zero();
    for (const auto& [signal, samples] : trace.signals) {
      all_started = std::max(all_started, samples.front().time);
    }
    for (const auto& [t, value] : dt.latest) {
      if (t < all_started) continue;
      const auto after = e.latest.upper_bound(t);
      ASSERT_NE(after, e.latest.begin()) << where << "\n  no eager output by " << seconds_text(t);
      EXPECT_EQ(std::prev(after)->second, value) << where << "\n  at " << seconds_text(t);
    }
  }
}

// Every operator on its road against the same tree on its caches, over the random nestings of
// the Until families (Until inside Until, F and G over Until, And and Or over Until, and
// windows of up to 1,000 sample times), in all nine instances: the outputs of every update bit
// for bit, and the root's known_through after every update.
template <class T, bool EAGER, bool ROSI>
struct Instance {
  using Value = T;
  static constexpr bool eager = EAGER;
  static constexpr bool rosi = ROSI;
};
template <class I>
class RoadAgainstCachesTest : public ::testing::Test {};
using Instances = ::testing::Types<
    Instance<bool, false, false>, Instance<bool, true, false>, Instance<bool, false, true>,
    Instance<double, false, false>, Instance<double, true, false>, Instance<double, false, true>,
    Instance<RI, false, false>, Instance<RI, true, false>, Instance<RI, false, true>>;
TYPED_TEST_SUITE(RoadAgainstCachesTest, Instances);

TYPED_TEST(RoadAgainstCachesTest, AgreeUpdateByUpdate) {
  using I = TypeParam;
  using T = typename I::Value;
  struct Run {
    Family family;
    int count;
  };
  std::vector<Run> runs = {{Family::WithUntil, 400}};
  // RoSI gives every queued time at every update: long windows are slow to compare there.
  if (!I::rosi) runs.push_back({Family::LongUntil, 10});
  for (const Run& run : runs) {
    for_each_case(
        run.family, run.count,
        [](const FamilySetup& s, std::uint64_t seed, const FormulaDefinition& f,
           const Trace& trace) {
          const std::vector<Step<double>> inputs = feeding_order(trace);
          const OperatorPtr<T> road = build_test_tree<T, I::eager, I::rosi>(f, Path::Road);
          const OperatorPtr<T> caches = build_test_tree<T, I::eager, I::rosi>(f, Path::Caches);
          for (std::size_t k = 0; k < inputs.size(); ++k) {
            std::vector<Step<T>> on_road;
            std::vector<Step<T>> on_caches;
            road->update(inputs[k], on_road);
            caches->update(inputs[k], on_caches);
            ASSERT_TRUE(same_steps(on_road, on_caches))
                << s.name << " seed " << seed << ": " << formula_source(f) << "\n  update " << k
                << " (" << describe_inputs({inputs[k]}) << ")\n  road: " << describe(on_road)
                << "\n  caches: " << describe(on_caches);
            ASSERT_EQ(road->known_through(), caches->known_through())
                << s.name << " seed " << seed << ": " << formula_source(f) << "\n  update " << k;
          }
        });
  }
}

// RoSI: a tree that keeps from update to update what its Until times have met where no later
// update changes it, against a copy made just before each update, whose Untils sweep every
// cached step again, over the random nestings of the Until families, long windows included: the
// outputs of every update bit for bit.
template <class I>
class RosiKeptAgainstFreshTest : public ::testing::Test {};
using RosiInstances = ::testing::Types<Instance<bool, false, true>, Instance<double, false, true>,
                                       Instance<RI, false, true>>;
TYPED_TEST_SUITE(RosiKeptAgainstFreshTest, RosiInstances);

TYPED_TEST(RosiKeptAgainstFreshTest, AgreeUpdateByUpdate) {
  using T = typename TypeParam::Value;
  for (const auto& [family, runs] : {std::pair{Family::WithUntil, 200}, {Family::LongUntil, 6}}) {
    for_each_case(family, runs,
                  [](const FamilySetup& s, std::uint64_t seed, const FormulaDefinition& f,
                     const Trace& trace) {
                    const std::vector<Step<double>> inputs = feeding_order(trace);
                    const OperatorPtr<T> kept = build_test_tree<T, false, true>(f, Path::Road);
                    for (std::size_t k = 0; k < inputs.size(); ++k) {
                      const OperatorPtr<T> fresh = kept->clone();
                      std::vector<Step<T>> on_kept;
                      std::vector<Step<T>> on_fresh;
                      kept->update(inputs[k], on_kept);
                      fresh->update(inputs[k], on_fresh);
                      ASSERT_TRUE(same_steps(on_kept, on_fresh))
                          << s.name << " seed " << seed << ": " << formula_source(f)
                          << "\n  update " << k << " (" << describe_inputs({inputs[k]})
                          << ")\n  kept: " << describe(on_kept)
                          << "\n  fresh: " << describe(on_fresh);
                    }
                  });
  }
}

}  // namespace
}  // namespace korvo::testing
