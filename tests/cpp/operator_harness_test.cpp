/*
 * Tests the operator test harness itself, then uses it for differential checks of the pointwise
 * operators. The harness tests pin down how trace samples are ordered for feeding, how formula
 * text reads back, how operator outputs are recorded, how often random formulas nest and random
 * traces hold signed zeros, how a failing case is shrunk, and what the checkers report when they
 * fail. Two wrong tree builders, each a struct with a static build template, are passed where
 * PointwiseOperators goes, so the checkers must reject them. Each differential case draws its
 * formula and trace from one engine seeded by the case number, then runs every checking mode.
 */
#include "operator_harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace korvo::testing {
namespace {

using F = FormulaDefinition;

TEST(HarnessTest, FeedingOrderIsByTimeThenSignalName) {
  Trace trace;
  // The samples are added out of order: at time 0 y comes before x, and at 0.5 y comes before a.
  // The expected string therefore shows the sort by time and then by name, not the insertion
  // order.
  trace.add("y", 0.0, 1).add("x", 0.0, 2).add("y", 0.5, 3).add("x", 1.0, 4).add("a", 0.5, 5);
  std::string order;
  for (const Step<double>& s : feeding_order(trace)) {
    order += std::string(s.signal.view()) + '@' + plain_number(s.timestamp.as_secs_f64()) + ' ';
  }
  EXPECT_EQ(order, "x@0 y@0 a@0.5 y@0.5 x@1 ");
  // trace_of undoes feeding_order and rebuilds a Trace equal to the original.
  EXPECT_EQ(trace_of(feeding_order(trace)), trace);
}

TEST(HarnessTest, FormulaSourceReadsBack) {
  const char* texts[] = {
      "(x > 0) && (!(y < -0.5))",
      "(F[0, 1.5](x > 1)) || (G[0.5, 2](true))",
      "((x < 0) U[0, 1] (y > 0)) -> (false)",
  };
  for (const char* text : texts) {
    // Each text is already in the fully parenthesised form that formula_source prints, so it reads
    // back unchanged. The second check reparses that printed form and compares the to_string
    // results.
    const FormulaPtr f = parse_test_formula(text);
    EXPECT_EQ(formula_source(*f), text);
    EXPECT_EQ(parse_test_formula(formula_source(*f))->to_string(), f->to_string());
  }
}

TEST(HarnessTest, RecordsEveryOutputAndTheLatestPerTime) {
  const FormulaPtr f = parse_test_formula("(x > 0) && (y > 0)");
  const OperatorPtr<RobustnessInterval> tree =
      build_pointwise_test_tree<RobustnessInterval, false, true>(*f);
  const FeedRecord<RobustnessInterval> record =
      feed_trace(*tree, inputs_of({{"x", 1, 0}, {"y", 2, 0}, {"x", 3, 1}, {"y", 5, 1}}));
  ASSERT_EQ(record.outputs.size(), 4u);
  EXPECT_TRUE(record.outputs[0].empty());
  EXPECT_EQ(record.outputs[1].size(), 1u);
  EXPECT_EQ(record.latest.size(), 2u);
  EXPECT_EQ(record.latest.at(Duration{1, 0}), (RobustnessInterval{3, 3}));
}

// The generated formulas hold the nestings the differential tests are meant to reach.
TEST(HarnessTest, RandomFormulasNestUntil) {
  FormulaOptions options;
  options.kinds.until = true;
  int until_in_until = 0, temporal_over_until = 0, binary_over_until = 0;
  // Whether the subtree holds an Until, counting the nestings above each one on the way.
  auto has_until = [&](auto& self, const F& f) -> bool {
    if (auto* n = std::get_if<F::Until>(&f.node())) {
      // The bitwise | visits both sides even when the left already holds an Until, so every nested
      // Until is counted.
      const bool below = self(self, *n->left) | self(self, *n->right);
      until_in_until += below;
      return true;
    }
    if (auto* n = std::get_if<F::Eventually>(&f.node())) {
      const bool below = self(self, *n->child);
      temporal_over_until += below;
      return below;
    }
    if (auto* n = std::get_if<F::Globally>(&f.node())) {
      const bool below = self(self, *n->child);
      temporal_over_until += below;
      return below;
    }
    if (auto* n = std::get_if<F::And>(&f.node())) {
      const bool below = self(self, *n->left) | self(self, *n->right);
      binary_over_until += below;
      return below;
    }
    if (auto* n = std::get_if<F::Or>(&f.node())) {
      const bool below = self(self, *n->left) | self(self, *n->right);
      binary_over_until += below;
      return below;
    }
    // Not passes the answer through without counting a nesting.
    if (auto* n = std::get_if<F::Not>(&f.node())) return self(self, *n->child);
    return false;
  };
  const int count = 1000;
  for (int seed = 0; seed < count; ++seed) {
    std::mt19937_64 rng(seed);
    const FormulaPtr f = random_formula(rng, options);
    EXPECT_LE(f->depth(), 4u);
    has_until(has_until, *f);
  }
  // count / 20 is 50. The counters tally nodes across all 1000 seeds, not formulas.
  EXPECT_GT(until_in_until, count / 20);
  EXPECT_GT(temporal_over_until, count / 20);
  EXPECT_GT(binary_over_until, count / 20);
}

TEST(HarnessTest, RandomTracesStartEverySignalAtZero) {
  std::mt19937_64 rng(7);
  TraceOptions options;
  options.length = 20;
  const Trace trace = random_trace(rng, options);
  ASSERT_EQ(trace.signals.size(), 2u);
  for (const auto& [name, samples] : trace.signals) EXPECT_TRUE(samples.front().time.is_zero());
  EXPECT_GE(trace.sample_count(), 22u);
}

// Some samples of 0 are -0; the sign draws nothing from the engine, so a seed gives the same
// times and values (as numbers) with or without signed zeros.
TEST(HarnessTest, RandomTracesHoldBothZeros) {
  TraceOptions unsigned_zeros;
  unsigned_zeros.negative_zero_share = 0;
  int negative = 0, positive = 0;
  for (int seed = 0; seed < 200; ++seed) {
    // Two engines share a seed, so each trace can be compared with the one drawn without signed
    // zeros.
    std::mt19937_64 rng(seed), again(seed);
    const Trace trace = random_trace(rng, TraceOptions{});
    const Trace plain = random_trace(again, unsigned_zeros);
    // Because values compare as numbers, -0 and +0 are equal here. The following check that both
    // engines give the same next draw shows the sign used no draws.
    EXPECT_EQ(trace, plain) << "seed " << seed;
    EXPECT_EQ(rng(), again()) << "seed " << seed;
    for (const auto& [name, samples] : trace.signals) {
      for (const TraceSample& s : samples) {
        // value == 0 holds for both zeros; signbit then splits them.
        if (s.value == 0) ++(std::signbit(s.value) ? negative : positive);
      }
    }
  }
  EXPECT_GT(negative, 100);
  // Over the 200 seeds, more than 100 zeros must be negative, and positive zeros must exceed two
  // thirds of the negative ones, so both kinds occur.
  EXPECT_GT(positive, 2 * negative / 3);
}

TEST(HarnessTest, MinimiseKeepsWhatTheFailureNeeds) {
  const FormulaPtr f = parse_test_formula("(x > 0) && (!((y < 1) || (x > 2)))");
  const std::vector<Step<double>> inputs =
      inputs_of({{"x", 0, 0}, {"y", 0, 0}, {"x", 3, 1}, {"y", 5, 1}, {"x", 7, 2}, {"x", 1, 3}});
  // "Fails" while the formula still holds x > 2 and the samples the value 7.
  auto fails = [](const F& formula, const std::vector<Step<double>>& in) {
    const bool formula_has = formula_source(formula).find("x > 2") != std::string::npos;
    bool has_seven = false;
    for (const Step<double>& s : in) has_seven |= s.value == 7;
    return formula_has && has_seven;
  };
  // The minimised formula is the single comparison that the predicate needs. The minimised inputs
  // keep x=7@2 along with x=0@0.
  const FailingCase small = minimise_case(*f, inputs, fails);
  EXPECT_EQ(formula_source(*small.formula), "x > 2");
  // The description lists the samples in feeding order, then repeats them in the table form that
  // inputs_of accepts.
  EXPECT_EQ(describe_inputs(small.inputs),
            "x=0@0 x=7@2\n    as a table: {{\"x\", 0, 0}, {\"x\", 7, 2}}");
}

// A tree builder that gets conjunction wrong, to see the checkers fail and say why.
struct OrForAnd {
  template <class T, bool EAGER, bool ROSI>
  static OperatorPtr<T> build(const FormulaDefinition& formula) {
    std::string text = formula_source(formula);
    // Every "&&" becomes "||". Each search starts again from the front, which ends because "||"
    // never matches.
    for (std::size_t at; (at = text.find("&&")) != std::string::npos;) text.replace(at, 2, "||");
    return build_pointwise_test_tree<T, EAGER, ROSI>(*parse_test_formula(text));
  }
};

TEST(HarnessTest, CheckersDescribeAFailureReproducibly) {
  const FormulaPtr f = parse_test_formula("(y > 0) || ((x > 0) && (y < 1))");
  // At time 0, with x = 0 and y = 0, the textbook robustness is max(0, min(0, 1)) = 0. The
  // miswired tree gives max(0, max(0, 1)) = 1, so every mode sees a mismatch.
  const std::vector<Step<double>> inputs =
      inputs_of({{"x", 0, 0}, {"y", 0, 0}, {"x", 2, 1}, {"y", 3, 1}, {"y", -1, 2}});
  struct Run {
    const char* mode;
    ::testing::AssertionResult result;
  };
  // Every mode runs the same wrong builder. Each message must name its mode, the formula in source
  // form, the samples in feeding order, the textbook value and the minimised case.
  const Run runs[] = {
      {"delayed robustness", check_delayed<double, OrForAnd>(*f, inputs)},
      {"delayed truth", check_delayed<bool, OrForAnd>(*f, inputs)},
      {"eager truth", check_eager<OrForAnd>(*f, inputs)},
      {"RoSI", check_rosi<OrForAnd>(*f, inputs)},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.mode);
    ASSERT_FALSE(run.result);
    const std::string message = run.result.message();
    EXPECT_NE(message.find(std::string(run.mode) + " case"), std::string::npos) << message;
    EXPECT_NE(message.find("formula: (y > 0) || ((x > 0) && (y < 1))"), std::string::npos)
        << message;
    EXPECT_NE(message.find("samples (feeding order): x=0@0 y=0@0 x=2@1"), std::string::npos)
        << message;
    EXPECT_NE(message.find("textbook"), std::string::npos) << message;
    EXPECT_NE(message.find("smallest failing case found"), std::string::npos) << message;
  }
}

// A tree builder that reads x > 0 as !(x < 0): the same robustness as a number, but -0 where
// x > 0 gives +0.
struct NotLessForGreater {
  template <class T, bool EAGER, bool ROSI>
  static OperatorPtr<T> build(const FormulaDefinition& formula) {
    std::string text = formula_source(formula);
    // Adding 8 moves the search past the inserted "!(x < 0)", which is eight characters long.
    for (std::size_t at = 0; (at = text.find("x > 0", at)) != std::string::npos; at += 8) {
      text.replace(at, 5, "!(x < 0)");
    }
    return build_pointwise_test_tree<T, EAGER, ROSI>(*parse_test_formula(text));
  }
};

TEST(HarnessTest, CheckersSeeTheSignOfZero) {
  const FormulaPtr f = parse_test_formula("(x > 0) && (y > -1)");
  const std::vector<Step<double>> inputs =
      inputs_of({{"x", 1, 0}, {"y", 0, 0}, {"x", 0, 1}, {"y", 0, 1}, {"x", 2, 2}, {"y", 0, 2}});
  // The correct builder passes on the same inputs, so the failures below come from the sign alone.
  EXPECT_TRUE((check_delayed<double, PointwiseOperators>(*f, inputs)));
  EXPECT_TRUE(check_rosi<PointwiseOperators>(*f, inputs));
  const ::testing::AssertionResult delayed = check_delayed<double, NotLessForGreater>(*f, inputs);
  ASSERT_FALSE(delayed);
  EXPECT_NE(std::string(delayed.message()).find("output -0.0 at 1 s, textbook value 0.0"),
            std::string::npos)
      << delayed.message();
  const ::testing::AssertionResult rosi = check_rosi<NotLessForGreater>(*f, inputs);
  ASSERT_FALSE(rosi);
  // RoSI reports the whole interval, and both of its ends carry the negative zero.
  EXPECT_NE(std::string(rosi.message()).find("RobustnessInterval(-0.0, -0.0)"), std::string::npos)
      << rosi.message();
}

// The pointwise operators through the harness, in every mode, over random nestings of And, Or,
// Not and implication.
TEST(PointwiseDifferentialTest, AgreesWithTheTextbookInEveryMode) {
  FormulaOptions formulas;
  // Only the pointwise kinds and implication are drawn; Eventually and Globally are switched off.
  formulas.kinds = {.eventually = false, .globally = false, .implies = true};
  const TraceOptions traces;
  const int count = scaled_case_count(500);
  // The loop stops after the first failing seed, so one failure is reported rather than hundreds.
  for (int seed = 0; seed < count && !::testing::Test::HasFailure(); ++seed) {
    std::mt19937_64 rng(seed);
    // The formula and then the trace come from the same engine, so the seed alone reproduces both.
    const FormulaPtr f = random_formula(rng, formulas);
    const Trace trace = random_trace(rng, traces);
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_TRUE((check_delayed<double, PointwiseOperators>(*f, trace)));
    EXPECT_TRUE((check_delayed<bool, PointwiseOperators>(*f, trace)));
    EXPECT_TRUE(check_eager<PointwiseOperators>(*f, trace));
    EXPECT_TRUE(check_rosi<PointwiseOperators>(*f, trace));
  }
}

// An eager child may settle times in an update in which it outputs nothing: the parent's
// watermark follows the child's known_through, so the outer Or gives 6.25 and 6.75 as the
// delayed tree does.
TEST(PointwiseDifferentialTest, EagerParentGivesTheTimesAnEagerChildSettles) {
  const FormulaPtr f = parse_test_formula("(x < -0.5) || ((x < -1) || (y > -1))");
  // The samples at 6.25 and 6.75 change only y, which feeds just the inner Or. The outer Or gets
  // nothing new from its left child at those times.
  EXPECT_TRUE(check_eager<PointwiseOperators>(*f, inputs_of({{"x", -0.5, 0},
                                                             {"y", 0.5, 0},
                                                             {"x", 0.5, 5.5},
                                                             {"y", -1, 5.5},
                                                             {"y", -0.5, 6.25},
                                                             {"y", 0, 6.75},
                                                             {"x", 1, 7.25}})));
}

}  // namespace
}  // namespace korvo::testing
