/*
 * Checks MonitorOutput. The tests build results the way a monitor does: add opens an evaluation
 * for a synchronized step, and add_output appends outputs to it. verdicts() then keeps only the
 * newest output for each timestamp and returns them in ascending time. Each verdict carries the
 * input's signal, or an empty one without input, and an open hold. The to_string and debug_string
 * texts are pinned exactly, including number and duration formatting.
 */
#include "korvo/monitor_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "pointwise_test_support.hpp"

namespace korvo {
namespace {

using testing::at;
using testing::sample;
using testing::secs;

using RI = RobustnessInterval;
constexpr double inf = std::numeric_limits<double>::infinity();

// One evaluation as the test describes it: its synchronized step and the outputs it produced, in
// the order they are added.
template <class T>
struct Evaluation {
  Step<double> sync_step;
  std::vector<Step<T>> outputs;
};

template <class T>
Evaluation<T> evaluation(Step<double> sync_step, std::vector<Step<T>> outputs) {
  return {sync_step, std::move(outputs)};
}

// A result with these evaluations, as the monitor adds them.
template <class T>
MonitorOutput<T> output_of(std::optional<Step<double>> input,
                           std::vector<Evaluation<T>> evaluations) {
  // The evaluations start empty. Each add_output must follow the add of its own step, because
  // outputs land in the latest evaluation, as the nested text in StructureTexts shows.
  MonitorOutput<T> out{input, {}};
  for (const Evaluation<T>& e : evaluations) {
    out.evaluations.add(e.sync_step);
    for (const Step<T>& output : e.outputs) out.evaluations.add_output(output);
  }
  return out;
}

TEST(MonitorOutput, LaterOutputForATimestampWins) {
  // The first evaluation gives [-inf, 2] at 0 s. The second refines it to [1, 2] and adds [-inf,
  // 3] at 1 s. So two verdicts remain, and the one at 0 s is the later, narrower interval.
  const MonitorOutput<RI> out =
      output_of<RI>(sample("x", 1, 0),
                    {evaluation<RI>(sample("x", 1, 0), {at(0, RI{-inf, 2})}),
                     evaluation<RI>(sample("x", 2, 1), {at(0, RI{1, 2}), at(1, RI{-inf, 3})})});
  const std::vector<Step<RI>> verdicts = out.verdicts();
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0].value, (RI{1, 2}));
  // to_string puts each verdict on its own line as t=<duration>: <value>, with the duration in its
  // own unit (0ns, 1s).
  EXPECT_EQ(out.to_string(),
            "t=0ns: RobustnessInterval(1.0, 2.0)\nt=1s: RobustnessInterval(-inf, 3.0)");
}

TEST(MonitorOutput, VerdictsAscendAcrossEvaluations) {
  // Outputs arrive at 3 s, then none, then at 1 s and 2 s. The verdicts still come out at 1, 2, 3
  // s, so they are sorted by time rather than by arrival.
  const MonitorOutput<double> out = output_of<double>(
      sample("x", 1, 9), {evaluation<double>(sample("x", 1, 7), {at(3.0, 3.0)}),
                          evaluation<double>(sample("x", 1, 8), {}),
                          evaluation<double>(sample("x", 1, 9), {at(1.0, 1.0), at(2.0, 2.0)})});
  const std::vector<Step<double>> verdicts = out.verdicts();
  ASSERT_EQ(verdicts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(verdicts[i].timestamp, secs(static_cast<double>(i + 1)));
    EXPECT_EQ(verdicts[i].value, static_cast<double>(i + 1));
    // The verdicts carry the input's signal, not "output".
    EXPECT_EQ(verdicts[i].signal, "x");
    EXPECT_TRUE(verdicts[i].hold_until.is_open_end());
  }
}

// Outputs in several patterns, each numbered by its place so that the value shows which one a
// verdict kept: the verdicts are the newest output per time, ascending, as a map keeps them.
struct OutputPattern {
  const char* name;
  // Output times in seconds, per evaluation.
  std::vector<std::vector<int>> evaluations;
};

// The refined_windows pattern has 60 evaluations, each outputting times max(0, k-20) to k, so most
// times are output 21 times. In late_block, the times 100 to 119 arrive in reverse, and a last
// evaluation {150, 10} overwrites two times set long before. descending outputs 99 down to 0, one
// per evaluation. few repeats times within and across evaluations and includes an empty
// evaluation.
std::vector<OutputPattern> output_patterns() {
  std::vector<OutputPattern> patterns;
  OutputPattern refined{"refined_windows", {}};
  for (int k = 0; k < 60; ++k) {
    std::vector<int> times;
    for (int t = std::max(0, k - 20); t <= k; ++t) times.push_back(t);
    refined.evaluations.push_back(times);
  }
  patterns.push_back(refined);
  OutputPattern late{"late_block", {}};
  // For t from 100 to 119 the output time is 219 - t, running 119 down to 100, so each time still
  // appears exactly once in this block.
  for (int t = 0; t < 200; ++t) late.evaluations.push_back({t < 100 || t >= 120 ? t : 219 - t});
  late.evaluations.push_back({150, 10});
  patterns.push_back(late);
  OutputPattern descending{"descending", {}};
  for (int t = 99; t >= 0; --t) descending.evaluations.push_back({t});
  patterns.push_back(descending);
  patterns.push_back(OutputPattern{"few", {{3, 1}, {}, {2, 1, 3}}});
  return patterns;
}

TEST(MonitorOutput, VerdictsKeepTheNewestOutputPerTimeInEveryPattern) {
  for (const OutputPattern& pattern : output_patterns()) {
    SCOPED_TRACE(pattern.name);
    std::vector<Evaluation<double>> evaluations;
    std::map<double, double> newest;
    // `place` counts every output across all evaluations, so a verdict's value tells which output
    // it kept.
    double place = 0;
    for (const std::vector<int>& times : pattern.evaluations) {
      Evaluation<double> evaluation{sample("x", 1, 0), {}};
      for (const int t : times) {
        evaluation.outputs.push_back(at(static_cast<double>(t), place));
        // A later output at the same time overwrites newest[t], and std::map keeps the times
        // ascending. Together they give the expected verdicts.
        newest[t] = place++;
      }
      evaluations.push_back(evaluation);
    }
    const MonitorOutput<double> out = output_of<double>(sample("x", 1, 0), evaluations);
    std::string want;
    // Both sides are formatted with std::to_string, so time and value compare as text, for example
    // "3.000000:5.000000".
    for (const auto& [t, value] : newest) {
      want += (want.empty() ? "" : " ") + std::to_string(t) + ":" + std::to_string(value);
    }
    std::string got;
    for (const Step<double>& verdict : out.verdicts()) {
      got += (got.empty() ? "" : " ") + std::to_string(verdict.timestamp.as_secs_f64()) + ":" +
             std::to_string(verdict.value);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(MonitorOutput, WithoutInputTheSignalIsEmpty) {
  // There is no input step, so the verdict's signal is empty even though the evaluation's step was
  // for "y".
  const MonitorOutput<bool> out =
      output_of<bool>(std::nullopt, {evaluation<bool>(sample("y", 1, 0), {at(0, true)})});
  ASSERT_EQ(out.verdicts().size(), 1u);
  EXPECT_EQ(out.verdicts()[0].signal, "");
}

TEST(MonitorOutput, VerdictTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Either way of having no outputs, no evaluations at all or one evaluation with none, prints the
  // same placeholder text.
  const Case cases[] = {
      {MonitorOutput<bool>{sample("x", 1, 2), {}}.to_string(), "No verdicts available"},
      {output_of<bool>(sample("x", 1, 2), {evaluation<bool>(sample("x", 1, 2), {})}).to_string(),
       "No verdicts available"},
      {output_of<bool>(sample("x", 1, 2), {evaluation<bool>(sample("x", 1, 2), {at(1.5, true)})})
           .to_string(),
       "t=1.5s: true"},
      {output_of<double>(sample("x", 1, 2),
                         {evaluation<double>(sample("x", 1, 2), {at(0.25, -2.0), at(1, 1e16)})})
           .to_string(),
       "t=250ms: -2.0\nt=1s: 1e16"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(MonitorOutput, StructureTexts) {
  // debug_string shows the optional input as Some(...) or None, each evaluation as a
  // SyncStepResult, and each output step with the signal "output".
  EXPECT_EQ((MonitorOutput<double>{sample("x", 1, 2), {}}.debug_string()),
            "MonitorOutput { input: Some(Step { signal: \"x\", value: 1.0, timestamp: 2s }), "
            "evaluations: [] }");
  EXPECT_EQ((MonitorOutput<bool>{std::nullopt, {}}.debug_string()),
            "MonitorOutput { input: None, evaluations: [] }");
  const MonitorOutput<bool> two = output_of<bool>(
      sample("y", 0.5, 3), {evaluation<bool>(sample("x", 1, 0), {}),
                            evaluation<bool>(sample("y", 0.5, 3), {at(0, false), at(3, true)})});
  EXPECT_EQ(two.debug_string(),
            "MonitorOutput { input: Some(Step { signal: \"y\", value: 0.5, timestamp: 3s }), "
            "evaluations: [SyncStepResult { sync_step: Step { signal: \"x\", value: 1.0, "
            "timestamp: 0ns }, outputs: [] }, SyncStepResult { sync_step: Step { signal: \"y\", "
            "value: 0.5, timestamp: 3s }, outputs: [Step { signal: \"output\", value: false, "
            "timestamp: 0ns }, Step { signal: \"output\", value: true, timestamp: 3s }] }] }");
}

}  // namespace
}  // namespace korvo
