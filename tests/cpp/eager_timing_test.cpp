// Eager verdicts come as soon as the data decide them, whatever the shape of the formula.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <random>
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

}  // namespace
}  // namespace korvo::testing
