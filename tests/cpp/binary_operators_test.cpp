#include "korvo/operators/binary_operators.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvo/operators/atomic_operators.hpp"
#include "korvo/operators/not_operator.hpp"
#include "korvo/stop.hpp"
#include "operators/binary_walk.hpp"
#include "pointwise_test_support.hpp"
#include "same_value.hpp"

namespace korvo {
namespace {

using testing::at;
using testing::describe;
using testing::feed;
using testing::sample;
using testing::scripted;
using testing::secs;

using RI = RobustnessInterval;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

template <class T>
OperatorPtr<T> atomic_gt(const char* signal, double c) {
  return std::make_unique<Atomic<T>>(Predicate::greater_than(intern(signal), c));
}
template <class T>
OperatorPtr<T> atomic_lt(const char* signal, double c) {
  return std::make_unique<Atomic<T>>(Predicate::less_than(intern(signal), c));
}

constexpr Path both_paths[] = {Path::Road, Path::Caches};

std::string path_name(Path path) { return path == Path::Road ? "on the road" : "on the caches"; }

// (x > 0) op (y > 0), with its signal sets filled as the monitor build does.
template <class Op>
std::unique_ptr<Op> over_xy(Path path = Path::Road) {
  using T = typename Op::Value;
  auto op = std::make_unique<Op>(atomic_gt<T>("x", 0), atomic_gt<T>("y", 0), path);
  op->get_signal_identifiers();
  return op;
}

template <class T>
std::vector<std::string> run(StlOperator<T>& op, const std::vector<Step<double>>& samples) {
  std::vector<std::string> outputs;
  for (const Step<double>& s : samples) outputs.push_back(describe(feed<T>(op, s)));
  return outputs;
}

// The outputs of each sample through (x > 0) op (y > 0), described; the road and the caches
// must give the same, bit for bit (the descriptions print the sign of zero).
template <class Op>
std::vector<std::string> run_xy(const std::vector<Step<double>>& samples) {
  using T = typename Op::Value;
  const std::vector<std::string> on_road = run<T>(*over_xy<Op>(Path::Road), samples);
  EXPECT_EQ(run<T>(*over_xy<Op>(Path::Caches), samples), on_road) << "on the caches";
  return on_road;
}

// An operator on its road and one on its caches, each over two scripted children given the same
// outputs, horizons and lookaheads.
template <class Op>
class OnBothPaths {
 public:
  using T = typename Op::Value;

  explicit OnBothPaths(double left_lookahead = 0, double right_lookahead = 0) {
    OperatorPtr<T> children[4];
    for (int k = 0; k < 4; ++k) {
      std::tie(scripts_[k], children[k]) = scripted<T>();
      scripts_[k]->lookahead = secs(k % 2 == 0 ? left_lookahead : right_lookahead);
    }
    road_ = std::make_unique<Op>(std::move(children[0]), std::move(children[1]), Path::Road);
    caches_ = std::make_unique<Op>(std::move(children[2]), std::move(children[3]), Path::Caches);
  }

  Op& road() { return *road_; }
  Op& caches() { return *caches_; }
  void reset() {
    road_->reset();
    caches_->reset();
  }
  // Both operators' children give these steps and horizons at the next update; the two
  // operators' outputs of that update, described.
  std::pair<std::string, std::string> update_both(const std::vector<Step<T>>& left,
                                                  const std::vector<Step<T>>& right,
                                                  std::optional<Duration> left_known = {},
                                                  std::optional<Duration> right_known = {}) {
    for (int k : {0, 2}) {
      scripts_[k]->next = left;
      scripts_[k]->known = left_known;
      scripts_[k + 1]->next = right;
      scripts_[k + 1]->known = right_known;
    }
    return {describe(feed<T>(*road_, sample("x", 0, 0))),
            describe(feed<T>(*caches_, sample("x", 0, 0)))};
  }
  // The same, expecting both to agree on the outputs and on known_through after; the outputs.
  std::string update(const std::vector<Step<T>>& left, const std::vector<Step<T>>& right,
                     std::optional<Duration> left_known = {},
                     std::optional<Duration> right_known = {}) {
    const auto [on_road, on_caches] = update_both(left, right, left_known, right_known);
    EXPECT_EQ(on_caches, on_road) << "the road and the caches differ";
    EXPECT_EQ(caches_->known_through(), road_->known_through());
    return on_road;
  }

 private:
  // Road left, road right, caches left, caches right.
  std::shared_ptr<testing::Script<T>> scripts_[4];
  std::unique_ptr<Op> road_;
  std::unique_ptr<Op> caches_;
};

// ---- delayed mode ----------------------------------------------------------------------

TEST(BinaryDelayedTest, TwoSignalSequences) {
  struct Case {
    const char* name;
    std::vector<Step<double>> samples;
    std::vector<std::string> and_outputs;
    std::vector<std::string> or_outputs;
  };
  const Case cases[] = {
      {"x0 y0 x1 y1",
       {sample("x", 1, 0), sample("y", 2, 0), sample("x", 3, 1), sample("y", -1, 1)},
       {"", "0ns:1.0", "", "1s:-1.0"},
       {"", "0ns:2.0", "", "1s:3.0"}},
      {"x0 y0 x1 y2 x2: time 1 combines y held from 0",
       {sample("x", 1, 0), sample("y", 2, 0), sample("x", 3, 1), sample("y", 4, 2),
        sample("x", 5, 2)},
       {"", "0ns:1.0", "", "1s:2.0", "2s:4.0"},
       {"", "0ns:2.0", "", "1s:3.0", "2s:5.0"}},
      {"x0 y1 x1: time 0 never gets an output",
       {sample("x", 1, 0), sample("y", 2, 1), sample("x", 3, 1)},
       {"", "", "1s:2.0"},
       {"", "", "1s:3.0"}},
      {"x alone gives nothing",
       {sample("x", 1, 0), sample("x", 2, 1), sample("x", 3, 2)},
       {"", "", ""},
       {"", "", ""}},
      {"y running ahead",
       {sample("y", 1, 0), sample("y", 2, 5), sample("x", 3, 1), sample("x", -1, 2),
        sample("x", 0.5, 6)},
       {"", "", "1s:1.0", "2s:-1.0", "5s:-1.0"},
       {"", "", "1s:3.0", "2s:1.0", "5s:2.0"}},
      {"a sample of an unread signal evaluates nothing new",
       {sample("x", 1, 0), sample("z", 9, 0), sample("y", 2, 0), sample("z", 9, 1)},
       {"", "", "0ns:1.0", ""},
       {"", "", "0ns:2.0", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_xy<And<double>>(c.samples), c.and_outputs);
    EXPECT_EQ(run_xy<Or<double>>(c.samples), c.or_outputs);
  }
}

TEST(BinaryDelayedTest, BothChildrenOverOneSignal) {
  for (Path path : both_paths) {
    SCOPED_TRACE(path_name(path));
    And<bool> op(atomic_gt<bool>("x", 0), atomic_lt<bool>("x", 5), path);
    op.get_signal_identifiers();
    EXPECT_EQ(run<bool>(op, {sample("x", 1, 0), sample("x", 7, 1), sample("x", -1, 2)}),
              (std::vector<std::string>{"0ns:true", "1s:false", "2s:false"}));
  }
}

// One row per update of two scripted children.
template <class T>
struct ScriptRow {
  std::vector<Step<T>> left;
  std::vector<Step<T>> right;
  std::string expected;
  std::optional<Duration> left_known = std::nullopt;
  std::optional<Duration> right_known = std::nullopt;
};

// The rows through an operator on the road and one on the caches: both give the expected outputs.
template <class Op>
void run_script(const std::vector<ScriptRow<typename Op::Value>>& rows) {
  using T = typename Op::Value;
  OnBothPaths<Op> ops;
  int i = 0;
  for (const ScriptRow<T>& row : rows) {
    SCOPED_TRACE("update " + std::to_string(++i));
    EXPECT_EQ(ops.update(row.left, row.right, row.left_known, row.right_known), row.expected);
  }
}

TEST(BinaryDelayedTest, BufferingOfChildOutputs) {
  run_script<And<bool>>({
      {{at(0, true)}, {at(0, true)}, "0ns:true"},
      {{at(2, true)}, {}, ""},
      // Older than the newest cached step, later than the last output: inserted and evaluated.
      {{at(1, false)}, {at(2, true)}, "1s:false 2s:true"},
      // At the last output time: discarded, so 3 s still sees the left value true from 2 s.
      {{at(2, false), at(4, true)}, {at(3, true), at(4, true)}, "3s:true 4s:true"},
      {{at(6, true), at(8, true)}, {}, ""},
      // At a cached time: the value is replaced in place.
      {{at(6, false)}, {at(7, true), at(8, true)}, "6s:false 7s:false 8s:true"},
      // Both children at the same time in one update: one output.
      {{at(9, true)}, {at(9, false)}, "9s:false"},
  });
}

TEST(BinaryDelayedTest, ExpiredHoldGivesNoValue) {
  // A first cached step that holds only until 2 s leaves the left side without value at 3 s.
  run_script<And<bool>>({
      {{Step<bool>{output_name(), true, secs(1), secs(2)}, at(4, true)},
       {at(1, true), at(3, true), at(4, true)},
       "1s:true 4s:true"},
  });
}

TEST(BinaryDelayedTest, KnownThroughCapsTheWatermark) {
  run_script<Or<bool>>({
      {{at(1, true), at(5, true)}, {at(1, false), at(5, false)}, "1s:true", secs(3)},
      // The watermark rises again with the child's next output, capped by what it vouches for.
      {{at(6, true)}, {}, "5s:true", secs(6)},
  });
}

// Delayed and eager mode over truth values and numbers, and RoSI mode over children without a
// lookahead, take the road while both children's outputs ascend; an operator on its caches keeps
// to them. Both must
// give the same outputs and known_through, over random ascending child outputs (either child
// silent for a while, several steps an update, child horizons behind or ahead of their outputs,
// NaN values), on after a step that hands over (late or repeated near the newest, held for a
// limited time, an interval that is not exact), and again after a reset.
template <class Op>
class BinaryRoadTest : public ::testing::Test {};

using RoadOperators =
    ::testing::Types<And<bool>, And<double>, Or<bool>, Or<double>, And<bool, true>,
                     And<double, true>, Or<bool, true>, Or<double, true>, And<RI, false, true>,
                     Or<RI, false, true>, And<bool, false, true>, Or<double, false, true>>;
TYPED_TEST_SUITE(BinaryRoadTest, RoadOperators);

// The random children's values: intervals are the exact points of random numbers.
template <class T>
using SourceValue = std::conditional_t<std::is_same_v<T, RI>, double, T>;

template <class T>
std::vector<Step<T>> as_outputs(const std::vector<Step<SourceValue<T>>>& steps) {
  if constexpr (std::is_same_v<T, RI>) {
    std::vector<Step<T>> out;
    for (const Step<double>& s : steps) {
      out.push_back({s.signal, RI{s.value, s.value}, s.timestamp, s.hold_until});
    }
    return out;
  } else {
    return steps;
  }
}

TYPED_TEST(BinaryRoadTest, AgreesWithTheCaches) {
  using Op = TypeParam;
  using T = typename Op::Value;
  testing::RandomOutputs<SourceValue<T>> random(20261216);
  auto pick = [&](int n) { return random.pick(n); };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    OnBothPaths<Op> ops;
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "after reset");
      if (run > 0) ops.reset();
      Duration next[2] = {secs(pick(3)), secs(pick(3))};
      for (int update = 0; update < 60; ++update) {
        std::vector<Step<SourceValue<T>>> source[2];
        std::vector<Step<T>> steps[2];
        std::optional<Duration> known[2];
        for (int side = 0; side < 2; ++side) {
          // Each child stays silent now and then, for a few updates.
          if (pick(5) == 0) continue;
          for (int n = pick(3); n > 0; --n) {
            source[side].push_back(output_step(random.value(), next[side]));
            next[side] = next[side] + random.gap();
          }
          if (!source[side].empty() && pick(4) == 0) {
            known[side] = pick(2) == 0 ? saturating_sub(source[side].back().timestamp, secs(0.5))
                                       : source[side].back().timestamp + secs(0.25);
          }
          // From here the operator on the road hands over.
          const bool hand_over = update >= 30 && round % 4 != 3;
          if (hand_over && round % 2 == 0 && source[side].size() >= 2 && pick(3) == 0) {
            random.add_late_or_repeated(source[side]);
          }
          steps[side] = as_outputs<T>(source[side]);
          if (hand_over && round % 4 == 1 && !steps[side].empty() && pick(4) == 0) {
            Step<T>& last = steps[side].back();
            bool open_value = false;
            if constexpr (std::is_same_v<T, RI>) {
              open_value = pick(2) == 0;
              if (open_value) last.value = RI{-1, 1};
            }
            if (!open_value) last.hold_until = last.timestamp + secs(0.5);
          }
        }
        const auto [on_road, on_caches] = ops.update_both(steps[0], steps[1], known[0], known[1]);
        ASSERT_EQ(on_road, on_caches) << "update " << update;
        ASSERT_EQ(ops.road().known_through(), ops.caches().known_through()) << "update " << update;
      }
    }
  }
}

// A stop in the right child (a variable missing) leaves the left child's outputs of that update
// taken, as the caches take them: the road and the caches agree on every later update, and on
// known_through in between. The left child falls silent just before, so its watermark is the
// one that settles.
TYPED_TEST(BinaryRoadTest, AStopInTheRightChildKeepsTheLeftOutputs) {
  using Op = TypeParam;
  using T = typename Op::Value;
  T one{};
  if constexpr (std::is_same_v<T, RI>) {
    one = RI{1, 1};
  } else {
    one = T{1};
  }
  for (int stop_at : {0, 2}) {
    SCOPED_TRACE("stop at " + std::to_string(stop_at));
    Variables vars;
    vars.set("lim", 5);
    std::shared_ptr<testing::Script<T>> scripts[2];
    const auto make = [&](int k) {
      auto [script, left] = scripted<T>();
      scripts[k] = script;
      return std::make_unique<Op>(
          std::move(left),
          std::make_unique<Atomic<T>>(Predicate::less_than_var(intern("x"), intern("lim"), vars)),
          k == 1 ? Path::Caches : Path::Road);
    };
    std::unique_ptr<Op> ops[2] = {make(0), make(1)};
    const double values[] = {1, -1, 2, 3, -2, 4};
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE("update " + std::to_string(i));
      if (i == stop_at) vars.remove("lim");
      std::string outputs[2];
      for (int k = 0; k < 2; ++k) {
        scripts[k]->next.clear();
        if (i != stop_at - 1) scripts[k]->next.push_back(at(i, one));
        try {
          outputs[k] = describe(feed<T>(*ops[k], sample("x", values[i], i)));
        } catch (const Stop&) {
          outputs[k] = "stop";
        }
      }
      EXPECT_EQ(outputs[0], outputs[1]);
      EXPECT_EQ(ops[0]->known_through(), ops[1]->known_through());
      if (i == stop_at) {
        vars.set("lim", 5);
        // A sample that only the left child reads, and it gives nothing.
        EXPECT_EQ(describe(feed<T>(*ops[0], sample("z", 0, i + 0.5))),
                  describe(feed<T>(*ops[1], sample("z", 0, i + 0.5))));
        EXPECT_EQ(ops[0]->known_through(), ops[1]->known_through());
      }
    }
  }
}

TEST(BinaryRoadTest, WhereTheRoadIsTaken) {
  // Ascending outputs keep an operator on its road; the first late one hands over for good,
  // and a reset goes back to the road. Intervals have a road only in RoSI mode, and there only
  // over children without a lookahead.
  OnBothPaths<And<double>> ops;
  EXPECT_EQ(ops.road().path(), Path::Road);
  EXPECT_EQ(ops.caches().path(), Path::Caches);
  ops.update({at(0, 1.0), at(2, 3.0)}, {at(0, 2.0), at(2, 5.0)});
  EXPECT_EQ(ops.road().path(), Path::Road);
  ops.update({at(1, 1.0)}, {});
  EXPECT_EQ(ops.road().path(), Path::Caches);
  ops.reset();
  EXPECT_EQ(ops.road().path(), Path::Road);
  EXPECT_EQ(ops.caches().path(), Path::Caches);
  EXPECT_EQ(OnBothPaths<And<RI>>().road().path(), Path::Caches);
  EXPECT_EQ((OnBothPaths<And<RI, true>>().road().path()), Path::Caches);
  EXPECT_EQ((OnBothPaths<And<RI, false, true>>().road().path()), Path::Road);
  EXPECT_EQ((OnBothPaths<And<RI, false, true>>(0, 1).road().path()), Path::Caches);
}

TEST(BinaryRoadTest, ALateStepHandsOverToTheCaches) {
  // The walk has passed 2 s when the left child outputs 1.5 s: the caches take the kept steps
  // and drop that step, as they drop every step at or before the last evaluated time.
  run_script<And<double>>({
      {{at(0, 1.0), at(2, 3.0)}, {at(0, 2.0), at(2, 5.0)}, "0ns:1.0 2s:3.0"},
      {{at(1.5, -1.0), at(3, 4.0)}, {at(3, 0.0)}, "3s:0.0"},
      {{at(4, 2.0)}, {at(4, 6.0)}, "4s:2.0"},
  });
}

// ---- eager mode ------------------------------------------------------------------------

struct EagerRow {
  Step<double> in;
  std::string expected;
  double known_through;
};

// The rows through (x > 0) op (y > 0) on the road and on the caches.
template <class Op>
void run_eager(const std::vector<EagerRow>& rows) {
  for (Path path : both_paths) {
    SCOPED_TRACE(path_name(path));
    auto op = over_xy<Op>(path);
    int i = 0;
    for (const EagerRow& row : rows) {
      SCOPED_TRACE("update " + std::to_string(++i));
      EXPECT_EQ(describe(feed<bool>(*op, row.in)), row.expected);
      EXPECT_EQ(op->known_through(), secs(row.known_through));
    }
  }
}

TEST(BinaryEagerTest, EarlyVerdictsAndTheUnsettledFilter) {
  run_eager<And<bool, true>>({
      {sample("x", -1, 1), "1s:false", 0},  // decided by x alone
      {sample("y", 1, 1), "", 1},           // 1 s again: filtered
      {sample("x", 1, 2), "", 1},           // true and undecided: the walk ends
      {sample("y", 1, 2), "2s:true", 2},
      {sample("x", -1, 3), "3s:false", 2},
      {sample("y", -1, 3), "", 3},
      {sample("x", 1, 4), "", 3},
      {sample("y", 1, 4), "4s:true", 4},
  });
}

TEST(BinaryEagerTest, UndecidedTimeBlocksLaterDecidedOnes) {
  run_eager<And<bool, true>>({
      {sample("x", 1, 1), "", 0},
      {sample("x", -1, 2), "", 0},
      // 1 s lies before the horizon, y has no value there
      {sample("y", 1, 2), "2s:false", 2},
  });
  run_eager<Or<bool, true>>({
      {sample("x", 1, 1), "1s:true", 0},
      {sample("x", -1, 2), "", 0},
  });
  run_eager<Or<bool, true>>({{sample("x", -1, 1), "", 0}});
}

TEST(BinaryEagerTest, SingleValuesUpToTheSettledHorizonAreSkipped) {
  // Both watermarks 5; time 1 has only the left value (false) and lies before the horizon.
  run_script<And<bool, true>>({
      {{at(1, false), at(5, true)}, {at(3, true), at(5, true)}, "3s:false 5s:true"},
  });
}

TEST(BinaryEagerTest, KnownThroughOfChildren) {
  run_script<And<bool, true>>({
      // The left child vouches only for 2 s, but its false at 5 s is its value at 5 s itself.
      {{at(5, false)}, {at(5, true)}, "5s:false", secs(2)},
      // 5 s again, now settled: filtered.
      {{at(6, true)}, {}, "", secs(6)},
      // Beyond the horizon a step gives the value at its own time only: the left true at 6 s
      // does not hold at 7 s yet, and the right true there does not decide alone.
      {{at(7.5, true)}, {at(7, true)}, "6s:true", secs(6)},
      {{}, {}, "7s:true", secs(8)},
  });
  // A known_through without outputs leaves the watermark absent.
  run_script<And<bool, true>>({{{}, {at(1, false)}, "1s:false", secs(3)}});
}

TEST(BinaryEagerTest, ShortCircuitPerValueType) {
  run_script<And<double, true>>({{{at(1, nan), at(2, -inf)}, {}, ""}});
  run_script<And<double, true>>({{{at(1, -inf), at(2, -5.0)}, {}, "1s:-inf"}});
  run_script<Or<double, true>>({{{at(1, inf), at(2, -inf)}, {}, "1s:inf"}});
  run_script<And<RI, true>>(
      {{{at(1, RI{-inf, -inf}), at(2, RI{-inf, 0})}, {}, "1s:RobustnessInterval(-inf, -inf)"}});
  run_script<Or<RI, true>>({{{at(1, RI{0, inf})}, {}, ""}});
}

TEST(BinaryEagerTest, ResetEmptiesUnsettled) {
  for (Path path : both_paths) {
    SCOPED_TRACE(path_name(path));
    auto op = over_xy<And<bool, true>>(path);
    EXPECT_EQ(describe(feed<bool>(*op, sample("x", -1, 1))), "1s:false");
    op->reset();
    EXPECT_EQ(op->known_through(), Duration::zero());
    EXPECT_EQ(describe(feed<bool>(*op, sample("x", -1, 1))), "1s:false");
  }
}

TEST(SettleTest, Table) {
  struct Case {
    const char* name;
    std::vector<double> outputs;
    std::optional<double> settled;
    std::optional<double> last_before;
    std::vector<double> unsettled_before;
    std::optional<double> last_after;
    std::vector<double> unsettled_after;
  };
  const Case cases[] = {
      {"no horizon: everything queued",
       {1, 2},
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       {1, 2}},
      {"split at the horizon", {1, 2, 4, 6}, 3, std::nullopt, {}, 2, {4, 6}},
      {"queued times reached are forgotten", {5}, 5, 1, {2, 4, 7}, 5, {7}},
      {"queued in ascending order", {4, 8}, 3, 1, {6}, 1, {4, 6, 8}},
      {"no outputs: nothing moves", {}, 9, 1, {3}, 1, {3}},
      {"all outputs beyond the horizon", {4}, 3, 1, {2}, 1, {2, 4}},
  };
  auto to_duration = [](std::optional<double> s) -> std::optional<Duration> {
    return s ? std::optional<Duration>(secs(*s)) : std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step<bool>> outputs;
    for (double t : c.outputs) outputs.push_back(at(t, true));
    std::optional<Duration> last = to_duration(c.last_before);
    TimeQueue unsettled;
    for (double t : c.unsettled_before) unsettled.insert(secs(t));
    binary_walk::settle<bool>(outputs, to_duration(c.settled), last, unsettled);
    EXPECT_EQ(last, to_duration(c.last_after));
    std::vector<Duration> expected;
    for (double t : c.unsettled_after) expected.push_back(secs(t));
    EXPECT_EQ(std::vector<Duration>(unsettled.view().begin(), unsettled.view().end()), expected);
  }
}

// ---- RoSI mode -------------------------------------------------------------------------

TEST(BinaryRosiTest, RepeatsTimesUntilPruned) {
  const std::vector<Step<double>> samples = {sample("x", 1, 0), sample("y", 2, 0),
                                             sample("x", 3, 1), sample("y", 5, 1),
                                             sample("x", 4, 2)};
  EXPECT_EQ((run_xy<And<RI, false, true>>(samples)),
            (std::vector<std::string>{
                "", "0ns:RobustnessInterval(1.0, 1.0)", "0ns:RobustnessInterval(1.0, 1.0)",
                "0ns:RobustnessInterval(1.0, 1.0) 1s:RobustnessInterval(3.0, 3.0)",
                "1s:RobustnessInterval(3.0, 3.0)"}));
  EXPECT_EQ((run_xy<Or<RI, false, true>>(samples)),
            (std::vector<std::string>{
                "", "0ns:RobustnessInterval(2.0, 2.0)", "0ns:RobustnessInterval(2.0, 2.0)",
                "0ns:RobustnessInterval(2.0, 2.0) 1s:RobustnessInterval(5.0, 5.0)",
                "1s:RobustnessInterval(5.0, 5.0)"}));
}

// Left child with a lookahead of 5 s and outputs up to 10 s: its values after 5 s are not final.
template <class Op>
std::string rosi_with_lookahead(const std::vector<Step<typename Op::Value>>& left_outputs,
                                const std::vector<Step<typename Op::Value>>& right_outputs) {
  return OnBothPaths<Op>(5).update(left_outputs, right_outputs);
}

TEST(BinaryRosiTest, UndecidedSideFromTheChildsLookahead) {
  const std::vector<Step<RI>> li = {at(0, RI{0, 0}), at(6, RI{1, 9}), at(10, RI{2, 3})};
  const std::vector<Step<RI>> ri = {at(0, RI{1, 1}), at(6, RI{2, 2}), at(10, RI{5, 5})};
  EXPECT_EQ((rosi_with_lookahead<And<RI, false, true>>(li, ri)),
            "0ns:RobustnessInterval(0.0, 0.0) 6s:RobustnessInterval(-inf, 2.0) "
            "10s:RobustnessInterval(-inf, 5.0)");
  EXPECT_EQ((rosi_with_lookahead<Or<RI, false, true>>(li, ri)),
            "0ns:RobustnessInterval(1.0, 1.0) 6s:RobustnessInterval(2.0, inf) "
            "10s:RobustnessInterval(5.0, inf)");
  // Truth values: undecided counts as false. Floats: the undecided NaN is ignored.
  const std::vector<Step<bool>> lb = {at(0, true), at(6, true), at(10, true)};
  EXPECT_EQ((rosi_with_lookahead<And<bool, false, true>>(lb, lb)), "0ns:true 6s:false 10s:false");
  EXPECT_EQ((rosi_with_lookahead<Or<bool, false, true>>(lb, lb)), "0ns:true 6s:true 10s:true");
  const std::vector<Step<double>> ld = {at(0, 3.0), at(6, 4.0), at(10, 5.0)};
  const std::vector<Step<double>> rd = {at(0, 1.0), at(6, 2.0), at(10, 7.0)};
  EXPECT_EQ((rosi_with_lookahead<And<double, false, true>>(ld, rd)), "0ns:1.0 6s:2.0 10s:7.0");
  EXPECT_EQ((rosi_with_lookahead<Or<double, false, true>>(ld, rd)), "0ns:3.0 6s:2.0 10s:7.0");
}

TEST(BinaryRosiTest, AValueThatIsNotExactIsUndecidedAndStaysCached) {
  // The left child's value at 2.5 is an interval although its time lies within the child's
  // lookahead: it stands for the undecided value, and it survives pruning until it is exact.
  OnBothPaths<And<RI, false, true>> ops;
  EXPECT_EQ(ops.update({at(2.5, RI{-1, 0})}, {at(2.5, RI{5, 5})}),
            "2.5s:RobustnessInterval(-inf, 5.0)");
  for (int t = 3; t < 20; ++t) ops.update({at(t, RI{1, 1})}, {at(t, RI{5, 5})});
  const std::string outputs = ops.update({at(2.5, RI{-1, -1})}, {});
  EXPECT_EQ(outputs.rfind("2.5s:RobustnessInterval(-1.0, -1.0) 3s:", 0), 0u) << outputs;
  // Exact now: pruned with the rest; only the step held at the prune guard stays.
  EXPECT_EQ(ops.update({at(20, RI{1, 1})}, {at(20, RI{5, 5})}),
            "19s:RobustnessInterval(1.0, 1.0) 20s:RobustnessInterval(1.0, 1.0)");
}

TEST(BinaryRosiTest, TimeBeforeTheFirstCachedStep) {
  OnBothPaths<And<RI, false, true>> ops(5);
  // Time 0 lies before the left child's first output: it has no left value now or later, so
  // it is not output, not even as an undecided interval that nothing would narrow.
  EXPECT_EQ(ops.update({at(2, RI{0, 9})}, {at(0, RI{1, 1}), at(2, RI{2, 2})}),
            "2s:RobustnessInterval(-inf, 2.0)");
  EXPECT_EQ(ops.update({at(5, RI{0, 9})}, {at(5, RI{3, 3})}),
            "2s:RobustnessInterval(-inf, 2.0) 5s:RobustnessInterval(-inf, 3.0)");
}

TEST(BinaryRosiTest, OutputAtLastEvaluatedIsBuffered) {
  OnBothPaths<And<RI, false, true>> ops(1, 1);
  // At 1 the right value is still open within the lookahead; the left one is exact at 1
  // itself, so it is the robustness there.
  EXPECT_EQ(ops.update({at(0, RI{1, 1}), at(1, RI{2, 2})}, {at(0, RI{3, 3}), at(1, RI{4, 5})}),
            "0ns:RobustnessInterval(1.0, 1.0) 1s:RobustnessInterval(-inf, 2.0)");
  // A narrower value for the earliest time still evaluated replaces the cached one.
  EXPECT_EQ(ops.update({at(0, RI{-1, -1})}, {}),
            "0ns:RobustnessInterval(-1.0, -1.0) 1s:RobustnessInterval(-inf, 2.0)");
}

TEST(BinaryRosiTest, PruningKeepsTimesWithinTheLookahead) {
  OnBothPaths<And<RI, false, true>> ops(5);
  EXPECT_EQ(ops.update({at(0, RI{1, 1}), at(2, RI{2, 2}), at(20, RI{3, 3})},
                       {at(0, RI{4, 4}), at(2, RI{5, 5}), at(4, RI{6, 6})}),
            "0ns:RobustnessInterval(1.0, 1.0) 2s:RobustnessInterval(2.0, 2.0) "
            "4s:RobustnessInterval(2.0, 2.0)");
  // The prune guard is the settled horizon minus the lookahead (floored at 0): 0 s stays.
  EXPECT_EQ(ops.update({}, {at(6, RI{7, 7})}),
            "0ns:RobustnessInterval(1.0, 1.0) 2s:RobustnessInterval(2.0, 2.0) "
            "4s:RobustnessInterval(2.0, 2.0) 6s:RobustnessInterval(2.0, 2.0)");
}

TEST(BinaryRosiTest, LateStepsBeforeLastEvaluatedAreKept) {
  // The left child (lookahead 2 s, like F[0, 2] in RoSI mode) narrows time 0 after the And
  // has output time 1, whose left value is the one held from 0, and reveals a change point at
  // 0.5 only then, as a temporal child can.
  OnBothPaths<And<RI, false, true>> ops(2);
  EXPECT_EQ(ops.update({at(0, RI{-1, inf}), at(1.5, RI{-1, inf})}, {at(1, RI{1, 1})}),
            "1s:RobustnessInterval(-inf, 1.0)");
  // Time 0 becomes final (-1, -1) and a new step at 0.5 is what time 1 holds now.
  EXPECT_EQ(ops.update({at(0, RI{-1, -1}), at(0.5, RI{-0.5, -0.5}), at(1.5, RI{5, inf}),
                        at(3, RI{5, inf})},
                       {at(4, RI{1, 1})}),
            "1s:RobustnessInterval(-0.5, -0.5) 1.5s:RobustnessInterval(-inf, 1.0) "
            "3s:RobustnessInterval(-inf, 1.0)");
}

TEST(BinaryRosiTest, NothingBeforeBothChildrenHaveOutput) {
  EXPECT_EQ((run_xy<Or<RI, false, true>>({sample("x", 1, 0), sample("x", 2, 1)})),
            (std::vector<std::string>{"", ""}));
}

TEST(BinaryRosiTest, LookaheadSumOverflowStops) {
  auto [l, left] = scripted<RI>();
  auto [r, right] = scripted<RI>();
  l->lookahead = Duration::open_end();
  And<RI, false, true> op(std::move(left), std::move(right));
  l->next = {at(1, RI{0, 0})};
  r->next = {at(1, RI{0, 0})};
  try {
    feed<RI>(op, sample("x", 0, 1));
    FAIL() << "expected a stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message, "overflow when adding durations");
  }
}

// The RoSI road hands over to the caches at the step it cannot take; an operator given caches
// at construction never takes the road. Both give the same outputs and known_through at every
// update, and again after a reset.
TEST(BinaryRosiTest, TheRoadHandsOverLikeTheCaches) {
  using Op = And<RI, false, true>;
  const Duration past_ticks{18'446'744'074, 0};  // beyond 2^64 ns
  const Duration last_tick = Duration::from_nanos(~std::uint64_t{0});
  const auto point = [](double t, double v) { return at(t, RI{v, v}); };
  struct Update {
    std::vector<Step<RI>> left;
    std::vector<Step<RI>> right;
    std::optional<Duration> left_known = std::nullopt;
    std::optional<Duration> right_known = std::nullopt;
  };
  struct Case {
    const char* name;
    std::vector<Update> updates;
  };
  const Case cases[] = {
      {"a late step",
       {{{point(0, 1)}, {point(0, 2)}},
        {{point(2, 3)}, {point(1, 4)}},
        {{point(1.5, -1)}, {point(2, 5)}},
        {{point(3, 6)}, {point(3, 0)}}}},
      {"a repeated time",
       {{{point(0, 1)}, {point(0, 2)}},
        {{point(1, 3)}, {point(1, 4)}},
        {{point(1, -3)}, {point(2, 5)}},
        {{point(2, 6)}, {point(3, 0)}}}},
      {"an interval that is not exact, narrowed later",
       {{{point(0, 1)}, {point(0, 2)}},
        {{at(1, RI{-1, 1})}, {point(1, 4)}},
        {{point(2, 3)}, {point(2, 5)}},
        {{point(1, 0), point(3, 6)}, {point(3, 0)}}}},
      {"a step held for a limited time",
       {{{point(0, 1)}, {point(0, 2)}},
        {{Step<RI>{output_name(), RI{3, 3}, secs(1), secs(1.5)}}, {point(1, 4)}},
        {{point(2, 3)}, {point(2, 5)}},
        {{point(3, 6)}, {point(3, 0)}}}},
      {"a step in the right child",
       {{{point(0, 1)}, {point(0, 2)}},
        {{point(1, 3)}, {point(1, 4), point(0.5, 7)}},
        {{point(2, 3)}, {point(2, 5)}}}},
      {"a time beyond the ticks",
       {{{point(0, 1)}, {point(0, 2)}},
        {{output_step(RI{3, 3}, past_ticks)}, {point(1, 4)}},
        {{}, {output_step(RI{5, 5}, past_ticks + secs(1))}}}},
      {"a horizon beyond the ticks",
       {{{point(0, 1)}, {point(0, 2)}},
        {{point(1, 3)}, {point(1, 4)}, past_ticks},
        {{point(2, 3)}, {point(2, 5)}, secs(2)}}},
      {"horizons at the last tick",
       {{{point(0, 1)}, {point(0, 2)}},
        {{point(1, 3)}, {point(1, 4)}, last_tick, last_tick},
        {{point(2, 3)}, {point(2, 5)}}}},
      {"a horizon behind and ahead of the outputs",
       {{{point(0, 1), point(1, 2)}, {point(0, 2)}, secs(0.5)},
        {{point(2, 3)}, {point(1, 4)}, std::nullopt, secs(3)},
        {{point(3, 3)}, {point(4, 5)}, secs(4)},
        {{point(2.5, 0)}, {point(5, 5)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnBothPaths<Op> ops;
    for (int run = 0; run < 2; ++run) {
      ops.reset();
      int u = 0;
      for (const Update& update : c.updates) {
        SCOPED_TRACE("run " + std::to_string(run) + ", update " + std::to_string(++u));
        ops.update(update.left, update.right, update.left_known, update.right_known);
      }
    }
  }
}

// ---- structure -------------------------------------------------------------------------

TEST(BinaryStructureTest, Fmt) {
  EXPECT_EQ((And<bool>(atomic_gt<bool>("x", 0), atomic_lt<bool>("y", 1)).to_string()),
            "(x > 0) \u2227 (y < 1)");
  EXPECT_EQ((Or<double, true>(atomic_gt<double>("x", 0), atomic_lt<double>("y", 1)).to_string()),
            "(x > 0) v (y < 1)");
  // An implication is built as Or over Not of its left side.
  Or<RI, false, true> implication(std::make_unique<Not<RI>>(atomic_gt<RI>("a", 0)),
                                  atomic_gt<RI>("b", 0));
  EXPECT_EQ(implication.to_string(), "(\u00ac(a > 0)) v (b > 0)");
}

TEST(BinaryStructureTest, LookaheadReachAndKnownThrough) {
  auto [l, left] = scripted<double>();
  auto [r, right] = scripted<double>();
  l->lookahead = secs(3);
  r->lookahead = secs(5);
  l->reach_pair = {secs(0), secs(2)};
  r->reach_pair = {secs(1), secs(1)};
  l->known = secs(1);
  r->known = secs(1);
  Or<double> op(std::move(left), std::move(right));
  EXPECT_EQ(op.get_max_lookahead(), secs(5));
  EXPECT_EQ(op.reach(), (Reach{secs(1), secs(2)}));
  EXPECT_FALSE(op.known_through().has_value());
  EXPECT_FALSE(op.reports_known_through());
  for (Path path : both_paths) {
    EXPECT_FALSE((over_xy<And<RI, false, true>>(path)->known_through().has_value()));
    EXPECT_TRUE((over_xy<And<RI, false, true>>(path)->reports_known_through()));
  }
}

TEST(BinaryStructureTest, RoutingBySignalSets) {
  for (Path path : both_paths) {
    SCOPED_TRACE(path_name(path));
    auto [l, left] = scripted<bool>();
    auto [r, right] = scripted<bool>();
    l->signals = {intern("x")};
    r->signals = {intern("y")};
    And<bool, true> op(std::move(left), std::move(right), path);
    feed<bool>(op, sample("y", 0, 0));
    // Before the signal sets are known every step reaches both children.
    EXPECT_EQ(l->updates, 1);
    EXPECT_EQ(r->updates, 1);
    const SignalSet all{intern("x"), intern("y")};
    EXPECT_EQ(op.get_signal_identifiers(), all);
    EXPECT_EQ(op.get_signal_identifiers(), all);
    feed<bool>(op, sample("y", 0, 1));
    feed<bool>(op, sample("z", 0, 1));
    EXPECT_EQ(l->updates, 1);
    EXPECT_EQ(r->updates, 2);
    // A child without signals (a constant) receives every step.
    And<bool> constant(std::make_unique<Atomic<bool>>(Predicate::true_()), atomic_gt<bool>("y", 0),
                       path);
    EXPECT_EQ(constant.get_signal_identifiers(), (SignalSet{intern("y")}));
    EXPECT_EQ(run<bool>(constant, {sample("x", 1, 0), sample("y", 1, 0), sample("z", 1, 1)}),
              (std::vector<std::string>{"", "0ns:true", ""}));
  }
}

TEST(BinaryStructureTest, ResetKeepsSignalSetsAndResetsChildren) {
  for (Path path : both_paths) {
    SCOPED_TRACE(path_name(path));
    auto [l, left] = scripted<bool>();
    auto [r, right] = scripted<bool>();
    l->signals = {intern("x")};
    Or<bool> op(std::move(left), std::move(right), path);
    op.get_signal_identifiers();
    op.reset();
    EXPECT_EQ(l->resets, 1);
    EXPECT_EQ(r->resets, 1);
    feed<bool>(op, sample("y", 0, 0));
    EXPECT_EQ(l->updates, 0);
  }
}

// ---- every combination ------------------------------------------------------------------

template <BinaryKind K, class T, bool E, bool R>
struct Combo {
  using Op = BinaryOperator<K, T, E, R>;
  static constexpr BinaryKind kind = K;
};

template <class C>
class BinaryCombinationTest : public ::testing::Test {};

using Combinations = ::testing::Types<
    Combo<BinaryKind::And, bool, false, false>, Combo<BinaryKind::And, bool, true, false>,
    Combo<BinaryKind::And, bool, false, true>, Combo<BinaryKind::And, double, false, false>,
    Combo<BinaryKind::And, double, true, false>, Combo<BinaryKind::And, double, false, true>,
    Combo<BinaryKind::And, RI, false, false>, Combo<BinaryKind::And, RI, true, false>,
    Combo<BinaryKind::And, RI, false, true>, Combo<BinaryKind::Or, bool, false, false>,
    Combo<BinaryKind::Or, bool, true, false>, Combo<BinaryKind::Or, bool, false, true>,
    Combo<BinaryKind::Or, double, false, false>, Combo<BinaryKind::Or, double, true, false>,
    Combo<BinaryKind::Or, double, false, true>, Combo<BinaryKind::Or, RI, false, false>,
    Combo<BinaryKind::Or, RI, true, false>, Combo<BinaryKind::Or, RI, false, true>>;
TYPED_TEST_SUITE(BinaryCombinationTest, Combinations);

// Two signals whose clocks drift apart and meet again, values around the thresholds; one zero in
// three is -0, its sign drawn apart from the rest.
std::vector<Step<double>> random_trace(unsigned seed, int length) {
  std::mt19937 rng(seed);
  std::mt19937 signs(~seed);
  std::uniform_int_distribution<int> step(1, 3);
  std::uniform_int_distribution<int> value(-2, 2);
  std::bernoulli_distribution pick_x(0.5);
  std::uint64_t clock[2] = {0, 0};
  std::vector<Step<double>> trace;
  for (int i = 0; i < length; ++i) {
    // Long runs of one signal let the other lag behind.
    bool x = (i / 17) % 3 == 0 ? true : (i / 17) % 3 == 1 ? false : pick_x(rng);
    // Keep the lag bounded so that the operators' caches legitimately stay short.
    if (clock[0] > clock[1] + 12) x = false;
    if (clock[1] > clock[0] + 12) x = true;
    std::uint64_t& c = clock[x ? 0 : 1];
    const Duration t = Duration::from_nanos(c * 500'000'000);
    c += static_cast<std::uint64_t>(step(rng));
    const double v = value(rng) * 0.5;
    trace.push_back({intern(x ? "x" : "y"), v == 0 && signs() % 3 == 0 ? -0.0 : v, t});
  }
  return trace;
}

TYPED_TEST(BinaryCombinationTest, ResetCloneAndBoundedCaches) {
  using Op = typename TypeParam::Op;
  using T = typename Op::Value;
  for (Path path : both_paths) {
    SCOPED_TRACE(path_name(path));
    const std::vector<Step<double>> trace = random_trace(7, 2000);
    auto op = std::make_unique<Op>(atomic_gt<T>("x", 0), atomic_lt<T>("y", 0.5), path);
    op->get_signal_identifiers();
    const std::vector<std::string> first = run<T>(*op, trace);
    op->reset();
    EXPECT_EQ(run<T>(*op, trace), first);

    // A clone taken halfway continues exactly like the original, and independently of it.
    op->reset();
    const std::vector<Step<double>> head(trace.begin(), trace.begin() + 1000);
    const std::vector<Step<double>> tail(trace.begin() + 1000, trace.end());
    run<T>(*op, head);
    OperatorPtr<T> copy = op->clone();
    EXPECT_EQ(copy->to_string(), std::string("(x > 0) ") +
                                     (TypeParam::kind == BinaryKind::And ? "\u2227" : "v") +
                                     " (y < 0.5)");
    const std::vector<std::string> tail_outputs = run<T>(*op, tail);
    EXPECT_EQ(run<T>(*copy, tail), tail_outputs);
    EXPECT_EQ(std::vector<std::string>(first.begin() + 1000, first.end()), tail_outputs);

    // Steady state: the caches do not grow with the length of the trace.
    op->reset();
    const std::vector<Step<double>> longer = random_trace(11, 6000);
    run<T>(*op, std::vector<Step<double>>(longer.begin(), longer.begin() + 1000));
    const std::size_t warm = op->total_size();
    run<T>(*op, std::vector<Step<double>>(longer.begin() + 1000, longer.end()));
    EXPECT_LE(op->total_size(), warm + 64 * sizeof(Step<T>));
  }
}

// ---- differential tests -----------------------------------------------------------------

// The textbook pointwise semantics under zero-order hold, over the samples seen so far.
struct BruteForce {
  std::vector<Step<double>> x, y;

  void add(const Step<double>& s) { (s.signal == std::string_view("x") ? x : y).push_back(s); }
  static std::optional<double> held(const std::vector<Step<double>>& samples, Duration t) {
    std::optional<double> v;
    for (const Step<double>& s : samples) {
      if (t < s.timestamp) break;
      v = s.value;
    }
    return v;
  }
  // Robustness of x > 0 and y < 0.5 at t, when the signal has a sample at or before t.
  std::optional<double> left(Duration t) const {
    auto v = held(x, t);
    return v ? std::optional<double>(*v - 0.0) : std::nullopt;
  }
  std::optional<double> right(Duration t) const {
    auto v = held(y, t);
    return v ? std::optional<double>(0.5 - *v) : std::nullopt;
  }
  // Every sample time at which both signals are defined and neither has moved past yet.
  std::set<Duration> complete_times() const {
    std::set<Duration> times;
    if (x.empty() || y.empty()) return times;
    const Duration from = std::max(x.front().timestamp, y.front().timestamp);
    const Duration to = std::min(x.back().timestamp, y.back().timestamp);
    for (const auto* v : {&x, &y}) {
      for (const Step<double>& s : *v) {
        if (from <= s.timestamp && s.timestamp <= to) times.insert(s.timestamp);
      }
    }
    return times;
  }
};

template <BinaryKind K>
void differential(const std::vector<Step<double>>& trace, Path path) {
  auto make = [path](auto tag, auto eager, auto rosi) {
    using T = decltype(tag);
    auto op = std::make_unique<BinaryOperator<K, T, decltype(eager)::value, decltype(rosi)::value>>(
        atomic_gt<T>("x", 0), atomic_lt<T>("y", 0.5), path);
    op->get_signal_identifiers();
    return op;
  };
  auto delayed_bool = make(bool{}, std::false_type{}, std::false_type{});
  auto delayed_double = make(double{}, std::false_type{}, std::false_type{});
  auto eager_bool = make(bool{}, std::true_type{}, std::false_type{});
  auto rosi = make(RI{}, std::false_type{}, std::true_type{});

  BruteForce truth;
  std::map<Duration, bool> delayed_verdicts;
  std::map<Duration, double> delayed_robustness;
  std::map<Duration, bool> eager_verdicts;
  std::map<Duration, RI> rosi_latest;
  std::optional<Duration> last_delayed;
  for (const Step<double>& s : trace) {
    truth.add(s);
    for (const Step<bool>& o : feed<bool>(*delayed_bool, s)) {
      // Final, in time order, once.
      ASSERT_TRUE(!last_delayed || *last_delayed < o.timestamp);
      last_delayed = o.timestamp;
      const auto l = truth.left(o.timestamp);
      const auto r = truth.right(o.timestamp);
      ASSERT_TRUE(l && r);
      const bool lb = *l > 0, rb = *r > 0;
      ASSERT_EQ(o.value, K == BinaryKind::And ? lb && rb : lb || rb);
      delayed_verdicts[o.timestamp] = o.value;
    }
    for (const Step<double>& o : feed<double>(*delayed_double, s)) {
      const auto l = truth.left(o.timestamp);
      const auto r = truth.right(o.timestamp);
      ASSERT_TRUE(l && r);
      const double expected =
          K == BinaryKind::And ? testing::lattice_min(*l, *r) : testing::lattice_max(*l, *r);
      ASSERT_TRUE(testing::same_value(o.value, expected))
          << debug_number(o.value) << " at " << debug_duration(o.timestamp) << ", expected "
          << debug_number(expected);
      delayed_robustness[o.timestamp] = o.value;
    }
    for (const Step<bool>& o : feed<bool>(*eager_bool, s)) {
      ASSERT_FALSE(eager_verdicts.contains(o.timestamp)) << "time output twice";
      eager_verdicts[o.timestamp] = o.value;
    }
    for (const Step<RI>& o : feed<RI>(*rosi, s)) rosi_latest[o.timestamp] = o.value;
  }

  // Delayed mode gave every time at which both signals are known.
  std::set<Duration> delayed_times;
  for (const auto& [t, v] : delayed_verdicts) delayed_times.insert(t);
  EXPECT_EQ(delayed_times, truth.complete_times());
  EXPECT_EQ(delayed_robustness.size(), delayed_verdicts.size());

  // Eager verdicts agree with the delayed ones and cover them; early ones are short circuits.
  for (const auto& [t, v] : delayed_verdicts) {
    ASSERT_TRUE(eager_verdicts.contains(t));
    EXPECT_EQ(eager_verdicts[t], v);
  }
  const bool short_circuit = K == BinaryKind::Or;
  for (const auto& [t, v] : eager_verdicts) {
    if (delayed_verdicts.contains(t)) continue;
    EXPECT_EQ(v, short_circuit);
    const auto l = truth.left(t);
    const auto r = truth.right(t);
    EXPECT_TRUE((l && (*l > 0) == short_circuit) || (r && (*r > 0) == short_circuit));
  }

  // With lookahead-free children every RoSI interval is final: the exact robustness.
  EXPECT_EQ(rosi_latest.size(), delayed_robustness.size());
  for (const auto& [t, v] : delayed_robustness) {
    ASSERT_TRUE(rosi_latest.contains(t));
    EXPECT_TRUE(testing::same_value(rosi_latest[t], RI{v, v}))
        << "at " << debug_duration(t) << ": [" << debug_number(rosi_latest[t].lower) << ", "
        << debug_number(rosi_latest[t].upper) << "], expected " << debug_number(v);
  }
}

TEST(BinaryDifferentialTest, AndAgreesWithTheTextbookDefinition) {
  for (Path path : both_paths) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(path_name(path) + ", seed " + std::to_string(seed));
      differential<BinaryKind::And>(random_trace(seed, 600), path);
    }
  }
}

TEST(BinaryDifferentialTest, OrAgreesWithTheTextbookDefinition) {
  for (Path path : both_paths) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(path_name(path) + ", seed " + std::to_string(seed));
      differential<BinaryKind::Or>(random_trace(seed, 600), path);
    }
  }
}

// Two signals of which one falls silent for hundreds of samples at a time while the other runs
// on, then catches up with a sample at or before or after the other's clock. In half of the
// stalls every value of the running signal decides the operator alone (x <= 0 or y >= 0.5 for
// And, x > 0 or y < 0.5 for Or), so eager mode gives a long run of early verdicts.
std::vector<Step<double>> stalled_trace(unsigned seed, BinaryKind kind, int length) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(1, 3);
  std::uniform_int_distribution<int> value(-2, 2);
  std::uniform_int_distribution<int> stall_length(100, 1200);
  std::bernoulli_distribution coin(0.5);
  std::uint64_t clock[2] = {0, 0};
  std::vector<Step<double>> trace;
  auto add = [&](bool x, double v) {
    std::uint64_t& c = clock[x ? 0 : 1];
    trace.push_back({intern(x ? "x" : "y"), v, Duration::from_nanos(c * 500'000'000)});
    c += static_cast<std::uint64_t>(step(rng));
  };
  while (static_cast<int>(trace.size()) < length) {
    // A few samples of both, then one of them runs alone.
    for (int i = std::uniform_int_distribution<int>(0, 6)(rng); i > 0; --i) {
      add(coin(rng), value(rng) * 0.5);
    }
    const bool x_runs = coin(rng);
    const bool deciding = coin(rng);
    for (int i = stall_length(rng); i > 0; --i) {
      double v = value(rng) * 0.5;
      if (deciding) {
        const bool decides_false = kind == BinaryKind::And;
        if (x_runs) v = decides_false ? -std::abs(v) : std::abs(v) + 0.5;
        if (!x_runs) v = decides_false ? std::abs(v) + 0.5 : -std::abs(v);
      }
      add(x_runs, v);
    }
    // The silent signal comes back near where the other one is.
    std::uint64_t& silent = clock[x_runs ? 1 : 0];
    const std::uint64_t running = clock[x_runs ? 0 : 1];
    silent = std::max(
        silent, running - std::min<std::uint64_t>(
                              running, std::uniform_int_distribution<std::uint64_t>(0, 4)(rng)));
  }
  return trace;
}

TEST(BinaryDifferentialTest, LongStallsOfEitherSignal) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (Path path : both_paths) {
      SCOPED_TRACE(path_name(path));
      differential<BinaryKind::And>(stalled_trace(seed, BinaryKind::And, 3000), path);
      differential<BinaryKind::Or>(stalled_trace(seed, BinaryKind::Or, 3000), path);
    }
  }
}

// ---- the update procedure written plainly ------------------------------------------------

// And and Or as they are specified, without any incremental state: every update walks the
// caches from the last evaluated time (RoSI mode: from the front), filters through a plain
// `unsettled` list, prunes and settles. The children's outputs and known_through are given per
// update. The operator, with whatever cursors it keeps, must give exactly these outputs.
template <BinaryKind K, class T, bool EAGER, bool ROSI>
class PlainBinary {
 public:
  using S = RobustnessSemantics<T>;
  PlainBinary(Duration left_lookahead, Duration right_lookahead)
      : left_{left_lookahead, {}, std::nullopt, std::nullopt},
        right_{right_lookahead, {}, std::nullopt, std::nullopt},
        max_lookahead_(std::max(left_lookahead, right_lookahead)) {}

  std::vector<Step<T>> update(const std::vector<Step<T>>& left_out,
                              std::optional<Duration> left_known,
                              const std::vector<Step<T>>& right_out,
                              std::optional<Duration> right_known) {
    side(left_, left_out, left_known);
    side(right_, right_out, right_known);
    std::vector<Step<T>> out = walk();
    prune();
    if constexpr (EAGER) {
      settle(out);
    } else if constexpr (ROSI) {
      if (!out.empty()) last_evaluated_ = out.front().timestamp;
    } else {
      if (!out.empty()) last_evaluated_ = out.back().timestamp;
    }
    return out;
  }

  std::optional<Duration> known_through() const {
    if constexpr (EAGER) return settled().value_or(Duration::zero());
    if constexpr (ROSI) return settled();
    return std::nullopt;
  }

 private:
  struct Side {
    Duration lookahead;
    RingBuffer<T> cache;
    std::optional<Duration> latest;
    std::optional<Duration> watermark;
  };

  static T combine(const T& a, const T& b) {
    return K == BinaryKind::And ? S::and_(a, b) : S::or_(a, b);
  }
  static bool exact(const T& v) {
    if constexpr (std::is_same_v<T, RI>) {
      return v.lower == v.upper || std::isnan(v.lower) || std::isnan(v.upper);
    }
    return true;
  }

  void side(Side& s, const std::vector<Step<T>>& out, std::optional<Duration> known) {
    if (!out.empty())
      s.latest = s.latest ? std::max(*s.latest, out.back().timestamp) : out.back().timestamp;
    s.watermark = s.latest && known ? known : s.latest;
    for (const Step<T>& step : out) {
      if constexpr (ROSI) {
        if (s.cache.update_step(step)) continue;
        s.cache.insert_step(step);
      } else {
        if (last_evaluated_ && step.timestamp <= *last_evaluated_) continue;
        if (!s.cache.update_step(step)) s.cache.insert_step(step);
      }
    }
  }

  std::optional<Duration> settled() const {
    if (!left_.watermark || !right_.watermark) return std::nullopt;
    return std::min(*left_.watermark, *right_.watermark);
  }

  // The value of one side at t, or none.
  const T* value(const Side& s, Duration t, std::size_t count, const T& undecided) const {
    const Step<T>* current = count > 0 ? &s.cache[count - 1] : nullptr;
    // Eager mode: beyond the watermark, a step at t itself still gives the value at t.
    const bool known_at_t =
        s.watermark && (t <= *s.watermark || (EAGER && current && current->timestamp == t));
    const T* held = known_at_t && current && t < current->hold_until ? &current->value : nullptr;
    if constexpr (ROSI) {
      if (current == nullptr) return nullptr;  // before the child's first output
      const bool point = std::is_same_v<T, RI> && held && exact(*held);
      if (point && current->timestamp == t) return held;
      if (*s.watermark < t + s.lookahead) return &undecided;
      return held == nullptr || exact(*held) ? held : &undecided;
    }
    return held;
  }

  std::vector<Step<T>> walk() const {
    std::vector<Step<T>> out;
    const std::optional<Duration> h = settled();
    if (EAGER ? !left_.watermark && !right_.watermark : !h) return out;
    // Eager mode walks every cached time: each side has a value at its own steps.
    const Duration limit = EAGER ? Duration::open_end() : *h;
    // Every time held in either cache after the start, ascending, once.
    std::vector<Duration> times;
    for (const RingBuffer<T>* c : {&left_.cache, &right_.cache}) {
      for (const Step<T>& s : *c) {
        if (ROSI || !last_evaluated_ || *last_evaluated_ < s.timestamp) {
          times.push_back(s.timestamp);
        }
      }
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    const T undecided = S::undecided();
    const T short_circuit =
        K == BinaryKind::And ? S::eventually_identity() : S::globally_identity();
    for (Duration t : times) {
      if (limit < t) break;
      const T* lv = value(left_, t, left_.cache.upper_bound(t), undecided);
      const T* rv = value(right_, t, right_.cache.upper_bound(t), undecided);
      std::optional<T> v;
      if (lv && rv) {
        v = combine(*lv, *rv);
      } else if (EAGER && (lv || rv)) {
        if (h && t <= *h) continue;
        if (!(*(lv ? lv : rv) == short_circuit)) break;
        v = short_circuit;
      }
      if (!v) continue;
      if (unsettled_.contains(t)) continue;
      out.push_back(output_step(*v, t));
    }
    return out;
  }

  void prune() {
    Duration guard = saturating_sub(settled().value_or(Duration::zero()), max_lookahead_);
    if constexpr (ROSI) {
      for (const Side* s : {&left_, &right_}) {
        for (const Step<T>& step : s->cache) {
          if (!exact(step.value)) {
            guard = std::min(guard, step.timestamp);
            break;
          }
        }
      }
    }
    prune_to(left_.cache, guard);
    prune_to(right_.cache, guard);
  }

  // Drops the front steps before both the newest step less the lookahead and the step in force
  // at the guard (the guard itself when none is), keeping the newest.
  void prune_to(RingBuffer<T>& cache, Duration guard) const {
    if (cache.empty()) return;
    const Duration cutoff = saturating_sub(cache.back().timestamp, max_lookahead_);
    const Step<T>* in_force = nullptr;
    for (const Step<T>& step : cache) {
      if (guard < step.timestamp) break;
      in_force = &step;
    }
    const Duration anchor =
        in_force != nullptr && guard < in_force->hold_until ? in_force->timestamp : guard;
    while (cache.size() > 1 && cache.front().timestamp < std::min(cutoff, anchor)) {
      cache.pop_front();
    }
  }

  // The last evaluated time is the latest output at or before the settled horizon; outputs
  // beyond it are remembered until that time passes them.
  void settle(const std::vector<Step<T>>& out) {
    const std::optional<Duration> h = settled();
    for (const Step<T>& step : out) {
      if (h && step.timestamp <= *h) {
        last_evaluated_ = step.timestamp;
      } else {
        unsettled_.insert(step.timestamp);
      }
    }
    if (last_evaluated_) {
      unsettled_.erase(unsettled_.begin(), unsettled_.upper_bound(*last_evaluated_));
    }
  }

  Side left_;
  Side right_;
  Duration max_lookahead_;
  std::optional<Duration> last_evaluated_;
  std::set<Duration> unsettled_;
};

// Values near the lattice's corners, so short circuits, NaN and (for intervals) exact and open
// values all occur.
template <class T>
T random_value(std::mt19937_64& rng) {
  const double corners[] = {-inf, -1, -0.0, 0, 1, inf, nan};
  std::uniform_int_distribution<int> pick(0, 6);
  if constexpr (std::is_same_v<T, bool>) {
    return pick(rng) < 3;
  } else if constexpr (std::is_same_v<T, double>) {
    return corners[pick(rng)];
  } else {
    const double a = corners[pick(rng)];
    if (std::bernoulli_distribution(0.5)(rng)) return RI{a, a};
    const double b = corners[pick(rng)];
    return std::isnan(a) || std::isnan(b) ? RI{a, b} : RI{std::min(a, b), std::max(a, b)};
  }
}

// One child's outputs over a run: times in half seconds that mostly advance, sometimes reach
// back to an earlier or the latest time, and pause for long stalls; intervals that are not
// exact are narrowed to a point later, oldest first; known_through that is absent, follows the
// outputs, or moves both ways.
template <class T>
struct RandomChild {
  enum class Known { Never, Follows, Erratic };
  Known known_kind = Known::Never;
  std::uint64_t clock = 0;
  int stall = 0;
  std::vector<std::uint64_t> open;
  // Chance of a value that decides the operator alone.
  double short_circuit_chance = 0;
  T short_circuit{};

  std::vector<Step<T>> next(std::mt19937_64& rng) {
    std::vector<Step<T>> out;
    if (stall > 0) {
      --stall;
      return out;
    }
    if (std::bernoulli_distribution(0.01)(rng)) {
      stall = std::uniform_int_distribution<int>(50, 400)(rng);
      return out;
    }
    std::map<std::uint64_t, T> steps;
    const int n = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < n; ++i) {
      const double r = std::uniform_real_distribution<double>(0, 1)(rng);
      std::uint64_t t;
      if (r < 0.1 && clock > 0) {
        t = clock -
            std::min<std::uint64_t>(clock, std::uniform_int_distribution<std::uint64_t>(0, 6)(rng));
      } else {
        clock += std::uniform_int_distribution<std::uint64_t>(1, 2)(rng);
        t = clock;
      }
      const T v = std::bernoulli_distribution(short_circuit_chance)(rng) ? short_circuit
                                                                         : random_value<T>(rng);
      steps[t] = v;
      if constexpr (std::is_same_v<T, RI>) {
        if (!(v.lower == v.upper) && !std::isnan(v.lower) && !std::isnan(v.upper)) {
          open.push_back(t);
        }
      }
    }
    if (!open.empty() && std::bernoulli_distribution(0.5)(rng)) {
      const std::uint64_t t = open.front();
      open.erase(open.begin());
      const T v = steps.contains(t) ? steps[t] : random_value<T>(rng);
      if constexpr (std::is_same_v<T, RI>) steps[t] = RI{v.lower, v.lower};
    }
    for (const auto& [t, v] : steps) out.push_back(at(static_cast<double>(t) / 2, v));
    return out;
  }

  std::optional<Duration> known(std::mt19937_64& rng) const {
    switch (known_kind) {
      case Known::Never:
        return std::nullopt;
      case Known::Follows:
        return secs(static_cast<double>(clock - std::min<std::uint64_t>(clock, 2)) / 2);
      case Known::Erratic:
        return secs(
            static_cast<double>(std::uniform_int_distribution<std::uint64_t>(0, clock + 2)(rng)) /
            2);
    }
    return std::nullopt;
  }
};

TYPED_TEST(BinaryCombinationTest, GivesTheOutputsOfThePlainUpdateProcedure) {
  using Op = typename TypeParam::Op;
  using T = typename Op::Value;
  constexpr bool eager = std::is_same_v<Op, BinaryOperator<TypeParam::kind, T, true, false>>;
  constexpr bool rosi = std::is_same_v<Op, BinaryOperator<TypeParam::kind, T, false, true>>;
  using Known = typename RandomChild<T>::Known;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const Known kinds[] = {Known::Never, Known::Follows, Known::Erratic};
    RandomChild<T> lc;
    RandomChild<T> rc;
    lc.known_kind = kinds[seed % 3];
    rc.known_kind = kinds[(seed / 3) % 3];
    const double leans[] = {0, 0.6, 0.97};
    lc.short_circuit_chance = leans[(seed / 9) % 3];
    rc.short_circuit_chance = leans[(seed / 2) % 3];
    lc.short_circuit = rc.short_circuit = TypeParam::kind == BinaryKind::And
                                              ? RobustnessSemantics<T>::eventually_identity()
                                              : RobustnessSemantics<T>::globally_identity();
    auto [l, left] = scripted<T>();
    auto [r, right] = scripted<T>();
    if constexpr (rosi) {
      l->lookahead = secs(static_cast<double>(seed % 3));
      r->lookahead = secs(static_cast<double>((seed / 2) % 2));
    }
    PlainBinary<TypeParam::kind, T, eager, rosi> plain(l->lookahead, r->lookahead);
    auto [l2, left2] = scripted<T>();
    auto [r2, right2] = scripted<T>();
    l2->lookahead = l->lookahead;
    r2->lookahead = r->lookahead;
    Op road(std::move(left), std::move(right), Path::Road);
    Op caches(std::move(left2), std::move(right2), Path::Caches);
    for (int u = 0; u < 800; ++u) {
      l->next = l2->next = lc.next(rng);
      r->next = r2->next = rc.next(rng);
      l->known = l2->known = lc.known(rng);
      r->known = r2->known = rc.known(rng);
      const std::string expected = describe(plain.update(l->next, l->known, r->next, r->known));
      ASSERT_EQ(describe(feed<T>(road, sample("x", 0, 0))), expected) << "update " << u + 1;
      ASSERT_EQ(describe(feed<T>(caches, sample("x", 0, 0))), expected)
          << "update " << u + 1 << " on the caches";
      ASSERT_EQ(road.known_through(), plain.known_through()) << "update " << u + 1;
      ASSERT_EQ(caches.known_through(), plain.known_through()) << "update " << u + 1;
    }
  }
}

}  // namespace
}  // namespace korvo
