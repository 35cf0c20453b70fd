// Cases in which nested temporal operators have given wrong verdicts or intervals: a formula,
// its samples in feeding order and a time with its true value. textbook_test checks the
// textbook evaluator gives these values; temporal_differential_test runs the operators on them.
#pragma once

#include <vector>

#include "operator_harness.hpp"

namespace korvo::testing {

struct RegressionCase {
  const char* formula;
  std::vector<SampleSpec> samples;
  // The times to look at and their robustness (RoSI cases) or truth (eager cases, 1 or 0).
  std::vector<std::pair<double, double>> expected;
  // Eager truth values rather than RoSI intervals.
  bool eager = false;
};

inline const std::vector<RegressionCase>& regression_cases() {
  static const std::vector<RegressionCase> cases = {
      // An Until's provisional [-0, +0] is not exact: the window above it waits for the -0 it
      // narrows to.
      {"G[0, 0]((y < 0) U[0, 2] (y > 0))", {{"y", -0.0, 0}, {"y", 1, 3}, {"y", 1, 6}}, {{0, -0.0}}},
      {"F[0, 0]((y < 1) U[0, 2] (!(y > 1)))", {{"y", 1, 0}, {"y", 0, 3}, {"y", 0, 6}}, {{0, -0.0}}},
      // A late refinement of a child step that dominance removed must not reopen a final time.
      {"G[0, 1]((x < 0) U[0, 1] (x > 0))", {{"x", -2, 0}, {"x", 1, 2.5}, {"x", -2, 3}}, {{1, -2}}},
      // A window [0, 0] is not complete before the child's first exact value.
      {"G[0, 0](F[0, 1](x > 0))",
       {{"x", -1, 0}, {"x", 1, 0.5}, {"x", 0, 2}, {"x", 0, 3}},
       {{0, 1}}},
      // A time queued late needs child values that dominance would have removed.
      {"(F[0, 2]((x < 0) U[1, 2] (x > -0.5))) && (x < 1.5)",
       {{"x", 2, 1.25},
        {"x", -1, 2},
        {"x", 1.5, 3.25},
        {"x", -1.5, 4},
        {"x", -1.5, 4.5},
        {"x", -0.5, 5.5},
        {"x", -1.5, 5.75},
        {"x", 0, 18.75},
        {"x", 0, 31.75}},
       {{1.75, -0.5}}},
      // An exact child value at one time while an earlier one is still an interval.
      {"F[0, 0.5]((x > 1) U[0, 0.5] (F[0.5, 2](y < 1)))",
       {{"x", 0, 0},
        {"y", 0, 0},
        {"x", 0.5, 3.25},
        {"y", 2, 3.5},
        {"x", -2, 4.75},
        {"y", 2, 5.25},
        {"x", 0, 20},
        {"y", 0, 20},
        {"x", 0, 30},
        {"y", 0, 30}},
       {{3.75, -1}, {4.25, -1}}},
      {"G[0, 0]((y < 1.5) U[1, 1] ((y < -0.5) U[0, 1] (y < -1)))",
       {{"y", -2, 2.75}, {"y", 0.5, 3.25}, {"y", -2, 4}, {"y", 0, 11.25}, {"y", 0, 18.25}},
       {{2.75, -1}}},
      // Eager until must not decide from a candidate beyond the left side's horizon.
      {"((x < 0.5) && (y > -5)) U[0.5, 1] (x < 0.5)",
       {{"x", 0, 0}, {"y", 0, 0}, {"x", 1, 1}, {"y", 1, 3}},
       {{0, 1}},
       true},
      // The raised upper bound needs the prefix at the last candidate within the known data.
      {"(x > -1) U[0, 1] (G[1, 1](x > 0))", {{"x", 0, 0}, {"x", -1, 3}, {"x", 2, 3.5}}, {{2, 1}}},
      // Until's reach must include its window end.
      {"F[0, 1](true U[0, 1] (x < 0))", {{"x", 2, 0.5}, {"x", 2, 2}, {"x", 0, 2.5}}, {{0.5, 0}}},
      // Until's outputs must not run ahead of its right child.
      {"(x > 0) && ((x > -5) U[0, 1] (y > 0))",
       {{"x", 0, 0}, {"y", 0, 0}, {"y", -1, 2.5}, {"x", 0, 3}, {"x", 0, 20}, {"y", 0, 20}},
       {{2.5, -1}}},
      {"((y > 0) U[0, 0] ((x < 0.5) U[2, 2] (x < -0.5))) -> (G[0.5, 1](x > 1.5))",
       {{"x", 0, 0},
        {"y", 0, 0},
        {"x", 0.5, 8},
        {"x", -1, 9},
        {"y", 0, 9.5},
        {"x", 1, 9.5},
        {"x", 0, 18},
        {"y", 0, 18},
        {"x", 0, 25},
        {"y", 0, 25}},
       {{7.5, 1.5}}},
      {"(F[0, 2](!(x < 0))) -> (F[0, 1]((x > 0.5) U[0, 2] (y < 1)))",
       {{"x", 0, 0},
        {"y", 0, 0},
        {"x", 1.5, 6},
        {"x", 0, 16.5},
        {"y", 0, 16.5},
        {"x", 0, 26.5},
        {"y", 0, 26.5}},
       {{4, -0.5}, {5, 1}}},
      // Until must not finalize a time from child values that are still intervals.
      {"(F[1, 2](y < -1)) U[0, 1] ((F[0, 1](x < -1)) U[0.5, 1] (F[0.5, 2](y > 1)))",
       {{"x", 0, 0},
        {"y", 0, 0},
        {"x", -2, 10},
        {"y", -2, 10.25},
        {"x", 1.5, 11},
        {"y", 1.5, 12},
        {"x", 0, 26},
        {"y", 0, 26},
        {"x", 0, 39},
        {"y", 0, 39}},
       {{8.25, 0.5}, {8.5, 0.5}}},
      {"(F[0.5, 1](y < 1.5)) U[0.5, 0.5] ((y < 0.5) U[0.5, 2] (F[0, 0.5](x > 1)))",
       {{"x", 0, 0},
        {"y", 0, 0},
        {"y", -1.5, 4.25},
        {"x", 2, 4.75},
        {"y", -0.5, 5},
        {"x", -2, 5.25},
        {"x", 0, 22.75},
        {"y", 0, 22.75},
        {"x", 0, 32.75},
        {"y", 0, 32.75}},
       {{3.75, 1}}},
      // An Until's exact output does not settle its value before it: the inner Until gives
      // 4.25 exactly (its left side decides it) before its right child reveals the change
      // point 4 (x at 5.5 ends F's window there), which the outer Until must still take.
      {"(y > -0.5) U[0, 0] ((y > 0) U[0, 0] (F[1, 1.5](x > 0)))",
       {{"x", -1, 0}, {"y", 1, 0}, {"y", -1.5, 4.25}, {"x", -1, 5.25}, {"x", -0.5, 5.5}},
       {{3.75, -1}, {4, -0.5}, {4.25, -1.5}}},
      // An Until's exact output does not complete the window above it: Until gives 2 exactly
      // (its left side decides it) while its right child's change point 1.75 comes only with
      // x at 3.75, so Eventually's value at 0 waits for it.
      {"F[0, 2]((y > 0.5) U[0, 0] (F[1, 2](x > 1)))",
       {{"x", -1.5, 0}, {"y", 0.5, 0}, {"y", -2, 2}, {"x", -0.5, 3.25}, {"x", 0.5, 3.75}},
       {{0, -0.5}}},
      // Eager Eventually over an eager Or that gives a step out of time order (after its
      // horizon, before its newest output): the road hands over to the caches with every step
      // that the caches would hold.
      {"F[2, 3]((G[0, 1.5](y < 2)) -> (F[2, 3](y < 1)))",
       {{"y", 0, 0},      {"y", -2, 3},   {"y", -1.5, 5.5},  {"y", -1.5, 6},   {"y", -1.5, 7.5},
        {"y", -1.5, 9},   {"y", 2, 10.5}, {"y", 1.5, 12},    {"y", -2, 12.5},  {"y", 0.5, 16},
        {"y", 0, 18},     {"y", 1, 19.5}, {"y", -0.5, 21},   {"y", 0.5, 24},   {"y", 2, 27.5},
        {"y", -1, 31.5},  {"y", 1, 32},   {"y", -1.5, 33},   {"y", 1, 34},     {"y", -1, 35},
        {"y", -1, 35.5},  {"y", 0, 37},   {"y", -1.5, 40},   {"y", 1, 40.5},   {"y", 0.5, 41.5},
        {"y", 1.5, 42.5}, {"y", -2, 44},  {"y", -0.5, 44.5}, {"y", -0.5, 45.5}},
       {{5.5, 1}},
       true},
      // An eager And's step out of time order (1.5, after its short-circuit step at 1.75) makes
      // a change point 0.5 of the Until above it, before the Until's latest output: the window
      // of 0.5 reached past the Until's watermark when 0.75 was decided, so 0.5 is evaluated.
      {"((x < 0.5) && (F[1.5, 2](x > 1))) U[1, 1] (y < 0.5)",
       {{"x", -0.0, 0},
        {"y", -1.5, 0},
        {"x", 1.5, 1.75},
        {"y", -0.0, 2.75},
        {"x", 0, 3},
        {"x", -0.5, 3.25},
        {"x", 1, 4.25},
        {"y", 2, 5.25}},
       {{0.25, 1}, {0.5, 0}},
       true},
      // An eager Or's step out of time order (4.5, after 4.75) reopens the Until's time 2.5,
      // output before and whose right step held at 2.5 is pruned by now: it keeps its value.
      {"(((y > 1) || (x < -1)) -> ((y > -1) U[0.5, 2] (x < 0))) U[0, 2] (!(y > 1))",
       {{"x", -0.5, 0},
        {"y", -0.5, 0},
        {"x", -2, 3},
        {"y", -2, 3.25},
        {"x", -0.5, 4.75},
        {"y", 0.5, 4.75},
        {"x", -0.5, 5}},
       {{2.5, 1}},
       true},
      // An eager Or's step out of time order makes a new change point of the Eventually above
      // it before its latest output (0.75, after 0.5 and 1.5 were output): it is output then.
      {"F[1, 1.5]((F[0.5, 1](y > 0.5)) -> (y > 1))",
       {{"y", 0.5, 0}, {"y", 2, 2.5}, {"y", 0, 2.75}, {"y", -1, 3.75}},
       {{0.5, 0}, {0.75, 1}},
       true},
      // An eager And's step out of time order (3, after 4 and after the Until output 2) makes a
      // new change point 1 of the Until above it, whose window's steps the caches must still
      // hold: 1 is output then.
      {"((x > 0) && (F[1, 2](y < 0))) U[2, 2] true",
       {{"x", 1, 0}, {"y", -1, 0}, {"x", 0, 4}, {"y", 0, 4}, {"x", 0, 8}, {"y", 0, 8}},
       {{0, 1}, {1, 0}},
       true},
      // An Eventually whose child gave a step out of time order gives again the value it told
      // for a time at or before its horizon (4.25, told true at 4): a new change point 3.25 of
      // the Globally above it, whose window start the cache no longer holds, keeps its output.
      {"G[0, 1](F[0, 1]((x > -0.5) || ((y > 1) U[0, 2] (y > -1))))",
       {{"x", -0.5, 0}, {"y", 0, 0}, {"x", 1, 5}, {"y", -1.5, 5}, {"x", 1.5, 7}, {"y", 0.5, 7.25}},
       {{3.25, 0}},
       true},
      // An Eventually that evaluates again an earlier time for a late child step keeps its
      // horizon: it fell back to that time, and the Until above waited on it for good.
      {"(x > -0.5) U[0, 2] (F[0, 0]((!(x > 1)) || (G[0.5, 1](y < -1))))",
       {{"x", -1, 0},
        {"y", -1.5, 0},
        {"y", 1, 9.75},
        {"x", 0, 18.5},
        {"x", 0, 23.5},
        {"y", 0, 24.5}},
       {{18.5, 1}},
       true},
      {"(F[0, 0](!((G[0.5, 1](y < 0.5)) && (x > 1)))) U[0, 2] (x < 0)",
       {{"x", 1, 0},
        {"y", 0.5, 0},
        {"y", 0.5, 22},
        {"x", -0.5, 23},
        {"x", 0, 27.75},
        {"y", 0, 28.75}},
       {{21, 1}},
       true},
  };
  return cases;
}

}  // namespace korvo::testing
