// Eager verdicts come as soon as the data decide them, whatever the shape of the formula.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/formula_definition.hpp"
#include "korvo/parser.hpp"
#include "operator_harness.hpp"

namespace korvo::testing {
namespace {

// Per time, the input (its index) at which the eager tree first gives a verdict, and the value.
std::map<Duration, std::pair<std::size_t, bool>> first_verdicts(
    const FormulaDefinition& formula, const std::vector<Step<double>>& inputs) {
  const OperatorPtr<bool> tree = build_test_tree<bool, true, false>(formula);
  std::map<Duration, std::pair<std::size_t, bool>> first;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::vector<Step<bool>> out;
    tree->update(inputs[i], out);
    for (const Step<bool>& o : out) first.try_emplace(o.timestamp, i, o.value);
  }
  return first;
}

// For each of `times`, the input at which the eager tree's output signal first tells its value,
// and the value: a step at that time, or the step held there once the tree has given every
// step up to it (its known_through; for a tree without one, its latest output time). A time it
// has not told by the last input is left out.
std::map<Duration, std::pair<std::size_t, bool>> first_known(
    const FormulaDefinition& formula, const std::vector<Step<double>>& inputs,
    const std::vector<Duration>& times) {
  const OperatorPtr<bool> tree = build_test_tree<bool, true, false>(formula);
  std::map<Duration, bool> steps;
  std::optional<Duration> latest;
  std::map<Duration, std::pair<std::size_t, bool>> known;
  // Not told yet, ascending; `early` the ones up to the horizon without a step before them.
  std::set<Duration> pending(times.begin(), times.end());
  std::set<Duration> early;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::vector<Step<bool>> out;
    tree->update(inputs[i], out);
    for (const Step<bool>& o : out) {
      if (!steps.try_emplace(o.timestamp, o.value).second) continue;
      if (!latest || *latest < o.timestamp) latest = o.timestamp;
      if (pending.erase(o.timestamp) + early.erase(o.timestamp) > 0) {
        known.try_emplace(o.timestamp, i, o.value);
      }
    }
    const std::optional<Duration> through =
        tree->reports_known_through() ? tree->known_through() : latest;
    if (!through) continue;
    while (!pending.empty() && *pending.begin() <= *through) {
      early.insert(*pending.begin());
      pending.erase(pending.begin());
    }
    // Every step up to `through` is given: the one before t holds there.
    for (auto t = early.begin(); t != early.end();) {
      const auto held = steps.lower_bound(*t);
      if (held == steps.begin()) {
        ++t;
        continue;
      }
      known.try_emplace(*t, i, std::prev(held)->second);
      t = early.erase(t);
    }
  }
  return known;
}

// The gear trace, sampled every 0.1 s, with gear = 2 on [0, 1), 1 on [1, 2.3), 2 after: the
// verdict for time 0 is false (true for the last two rows), and the data decide it at 0.1.
TEST(EagerTimingTest, TheWindowAbovePointwiseCombinationsDecidesAtOnce) {
  const char* formulas[] = {
      "F[0, 0.1](G[0, 1](gear < 1.5))",
      "F[0, 0.1](G[0, 1]((gear < 1.5) && true))",
      "F[0, 0.1](G[0, 1]((gear < 1.5) || false))",
      "F[0, 0.1](G[0, 1]((gear < 1.5) && (gear < 1.5)))",
      "F[0, 0.1](G[0, 1](!(!(gear < 1.5))))",
      "F[0, 0.1](G[0, 1]((gear > 0.5) && (gear < 1.5)))",
      "G[0, 0.1](F[0, 1](!(gear < 1.5)))",
      "G[0, 0.1](F[0, 1](!((gear < 1.5) && true)))",
  };
  std::vector<Step<double>> inputs;
  for (int i = 0; i < 40; ++i) {
    const double t = i * 0.1;
    inputs.push_back(Step<double>{intern("gear"),
                                  t < 1     ? 2.0
                                  : t < 2.3 ? 1.0
                                            : 2.0,
                                  Duration::from_secs_f64(t), Duration::open_end()});
  }
  for (const char* text : formulas) {
    SCOPED_TRACE(text);
    const FormulaPtr f = parse_test_formula(text);
    const auto first = first_verdicts(*f, inputs);
    ASSERT_TRUE(first.contains(Duration::zero()));
    const auto [index, value] = first.at(Duration::zero());
    EXPECT_EQ(value, text[0] == 'G');
    EXPECT_EQ(inputs[index].timestamp, Duration::from_secs_f64(0.1));
  }
}

// ---- equivalent rewrites ------------------------------------------------------------------

// Forms equivalent to p whose eager verdicts the data decide exactly when they decide p's.
enum class Rewrite { AndTrue, OrFalse, AndSelf, OrSelf, NotNot };

const char* rewrite_name(Rewrite r) {
  switch (r) {
    case Rewrite::AndTrue:
      return "AndTrue";
    case Rewrite::OrFalse:
      return "OrFalse";
    case Rewrite::AndSelf:
      return "AndSelf";
    case Rewrite::OrSelf:
      return "OrSelf";
    case Rewrite::NotNot:
      return "NotNot";
  }
  return "";
}

FormulaPtr rewritten(const FormulaDefinition& p, Rewrite r) {
  using F = FormulaDefinition;
  switch (r) {
    case Rewrite::AndTrue:
      return F::and_(p.clone(), F::true_());
    case Rewrite::OrFalse:
      return F::or_(p.clone(), F::false_());
    case Rewrite::AndSelf:
      return F::and_(p.clone(), p.clone());
    case Rewrite::OrSelf:
      return F::or_(p.clone(), p.clone());
    case Rewrite::NotNot:
      return F::not_(F::not_(p.clone()));
  }
  return nullptr;
}

// A copy of `f` with its subformula at pre-order position `at` rewritten (0: the whole
// formula); `at` counts down through the nodes passed.
FormulaPtr rewrite_at(const FormulaDefinition& f, long& at, Rewrite r) {
  using F = FormulaDefinition;
  if (at-- == 0) return rewritten(f, r);
  return std::visit(
      harness_detail::Overloaded{
          [&](const F::And& n) {
            FormulaPtr left = rewrite_at(*n.left, at, r);
            return F::and_(std::move(left), rewrite_at(*n.right, at, r));
          },
          [&](const F::Or& n) {
            FormulaPtr left = rewrite_at(*n.left, at, r);
            return F::or_(std::move(left), rewrite_at(*n.right, at, r));
          },
          [&](const F::Not& n) { return F::not_(rewrite_at(*n.child, at, r)); },
          [&](const F::Eventually& n) {
            return F::eventually(n.interval, rewrite_at(*n.child, at, r));
          },
          [&](const F::Globally& n) {
            return F::globally(n.interval, rewrite_at(*n.child, at, r));
          },
          [&](const auto&) { return f.clone(); },
      },
      f.node());
}

long node_count(const FormulaDefinition& f) {
  using F = FormulaDefinition;
  const auto two = [](const FormulaPtr& l, const FormulaPtr& r) {
    return node_count(*l) + node_count(*r);
  };
  return 1 + std::visit(harness_detail::Overloaded{
                            [&](const F::And& n) { return two(n.left, n.right); },
                            [&](const F::Or& n) { return two(n.left, n.right); },
                            [](const F::Not& n) { return node_count(*n.child); },
                            [](const F::Eventually& n) { return node_count(*n.child); },
                            [](const F::Globally& n) { return node_count(*n.child); },
                            [](const auto&) { return 0L; },
                        },
                        f.node());
}

// The first verdict of the original formula that the rewrite of one of its subformulas does
// not tell with the same value at the same input; empty when there is none.
std::string first_difference(const FormulaDefinition& f, const std::vector<Step<double>>& inputs,
                             Rewrite r) {
  std::vector<Duration> times;
  for (const auto& [time, verdict] : first_verdicts(f, inputs)) times.push_back(time);
  const auto original = first_known(f, inputs, times);
  const long nodes = node_count(f);
  for (long position = 0; position < nodes; ++position) {
    long at = position;
    const FormulaPtr g = rewrite_at(f, at, r);
    const auto other = first_known(*g, inputs, times);
    for (const auto& [time, verdict] : original) {
      const auto it = other.find(time);
      if (it != other.end() && it->second == verdict) continue;
      const auto given = [&](std::pair<std::size_t, bool> v) {
        return std::string(v.second ? "true" : "false") + " at input " + std::to_string(v.first) +
               " (" + plain_number(inputs[v.first].timestamp.as_secs_f64()) + " s)";
      };
      return "rewritten: " + formula_source(*g) + "\n  time " +
             plain_number(time.as_secs_f64()) + ": original " + given(verdict) + ", rewritten " +
             (it == other.end() ? std::string("none") : given(it->second));
    }
  }
  return {};
}

class EagerRewriteTest : public ::testing::TestWithParam<Rewrite> {};

// Random formulas over F, G, And, Or and Not of comparisons of x and y, with short windows
// (most starting at 0), over random traces of x and y at irregular times. Each subformula in
// turn is rewritten; for every time the original gives a verdict for, the rewritten tree must
// tell the same value at the same input. It may give verdicts for more times.
//
// Two kinds of trace: one sample of every signal at each sample time, and interleaved samples,
// most times of one signal alone. The constants of p && true and p || false step at every
// input, so over interleaved samples they add steps at the times of signals p does not read.
// Such a time may be one the original learns of only later (G[0.1, 0.2](y > -0.5) outputs a
// step at 2.55 only once y has a step at 2.75, (y > -0.5) && true as soon as x has a sample at
// 2.55), or one that p does not decide yet, where the walk of p && true waits and holds back
// the later times p decides. Those two rewrites are checked over the first kind only.
TEST_P(EagerRewriteTest, EveryVerdictComesAtTheSameInput) {
  const Rewrite r = GetParam();
  const bool adds_steps = r == Rewrite::AndTrue || r == Rewrite::OrFalse;
  FormulaOptions formulas;
  formulas.max_depth = 4;
  formulas.leaf_probability = 0.2;
  formulas.thresholds = {-0.5, 0, 0.5};
  formulas.bounds = {0, 0, 0, 0.1, 0.2, 0.3, 0.5, 1};
  TraceOptions interleaved;
  interleaved.length = 32;
  interleaved.grid = 0.05;
  interleaved.max_gap = 4;
  interleaved.values = {-1, -0.5, 0, 0.5, 1};
  TraceOptions joint = interleaved;
  joint.all_signals_probability = 1;
  const int cases = scaled_case_count(300);
  int failures = 0;
  for (int seed = 0; seed < cases && failures < 3; ++seed) {
    std::mt19937_64 rng(0xea6e4000 + static_cast<std::uint64_t>(seed));
    const FormulaPtr f = random_formula(rng, formulas);
    std::vector<std::vector<Step<double>>> traces{feeding_order(random_trace(rng, joint))};
    if (!adds_steps) traces.push_back(feeding_order(random_trace(rng, interleaved)));
    for (const std::vector<Step<double>>& inputs : traces) {
      if (first_difference(*f, inputs, r).empty()) continue;
      ++failures;
      const FailingCase smallest = minimise_case(
          *f, inputs, [&](const FormulaDefinition& g, const std::vector<Step<double>>& in) {
            return !first_difference(g, in, r).empty();
          });
      ADD_FAILURE() << rewrite_name(r) << ", seed " << seed << ": " << formula_source(*f)
                    << "\n  smallest: " << formula_source(*smallest.formula) << "\n  inputs "
                    << describe_inputs(smallest.inputs) << "\n  "
                    << first_difference(*smallest.formula, smallest.inputs, r);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rewrites, EagerRewriteTest,
                         ::testing::Values(Rewrite::AndTrue, Rewrite::OrFalse, Rewrite::AndSelf,
                                           Rewrite::OrSelf, Rewrite::NotNot),
                         [](const ::testing::TestParamInfo<Rewrite>& info) {
                           return std::string(rewrite_name(info.param));
                         });

}  // namespace
}  // namespace korvo::testing
