#include "korvo/operators/until_operator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "korvo/operators/atomic_operators.hpp"
#include "korvo/stop.hpp"
#include "pointwise_test_support.hpp"
#include "same_value.hpp"

namespace korvo {
namespace {

using testing::at;
using testing::describe;
using testing::feed;
using testing::sample;
using testing::Script;
using testing::scripted;
using testing::secs;

using RI = RobustnessInterval;
constexpr double inf = std::numeric_limits<double>::infinity();

TimeInterval window(double start, double end) { return {secs(start), secs(end)}; }

template <class T>
OperatorPtr<T> gt(const char* signal, double c) {
  return std::make_unique<Atomic<T>>(Predicate::greater_than(intern(signal), c));
}

// (x > 0) U[start, end] (y > 0), its signal sets filled as the monitor build does.
template <class Op>
std::unique_ptr<Op> x_until_y(double start, double end) {
  using T = typename Op::Value;
  auto op = std::make_unique<Op>(window(start, end), gt<T>("x", 0), gt<T>("y", 0));
  op->get_signal_identifiers();
  return op;
}

template <class T>
std::vector<std::string> run(StlOperator<T>& op, const std::vector<Step<double>>& samples) {
  std::vector<std::string> outputs;
  for (const Step<double>& s : samples) outputs.push_back(describe(feed<T>(op, s)));
  return outputs;
}

// One update of two scripted children: their outputs and the input time.
template <class T>
struct ChildUpdates {
  std::vector<Step<T>> left;
  std::vector<Step<T>> right;
  double now;
};

template <class T>
struct ScriptedUntil {
  std::shared_ptr<Script<T>> left;
  std::shared_ptr<Script<T>> right;
  std::unique_ptr<StlOperator<T>> op;

  std::vector<std::string> drive(const std::vector<ChildUpdates<T>>& updates) {
    std::vector<std::string> outputs;
    for (const ChildUpdates<T>& u : updates) {
      left->next = u.left;
      right->next = u.right;
      outputs.push_back(describe(feed<T>(*op, sample("x", 0, u.now))));
    }
    return outputs;
  }
};

template <class Op>
ScriptedUntil<typename Op::Value> scripted_until(TimeInterval interval, Reach left_reach = {},
                                                 Reach right_reach = {},
                                                 Duration right_lookahead = {}) {
  using T = typename Op::Value;
  auto [l, left] = scripted<T>("a");
  auto [r, right] = scripted<T>("b");
  l->reach_pair = left_reach;
  r->reach_pair = right_reach;
  r->lookahead = right_lookahead;
  return {l, r, std::make_unique<Op>(interval, std::move(left), std::move(right))};
}

// ---- delayed and eager mode -----------------------------------------------------------------

TEST(UntilTruthTableTest, DelayedAndEagerUpdateByUpdate) {
  // (x > 0) U[1, 2] (y > 0), one child output per input.
  const std::vector<Step<double>> samples = {sample("x", 1, 0),  sample("y", -1, 0),
                                             sample("x", 1, 1),  sample("y", 1, 1),
                                             sample("x", -1, 2), sample("y", -1, 2)};
  EXPECT_EQ(run<bool>(*x_until_y<Until<bool, false, false>>(1, 2), samples),
            (std::vector<std::string>{"", "", "", "", "", "0ns:true"}));
  EXPECT_EQ(run<bool>(*x_until_y<Until<bool, true, false>>(1, 2), samples),
            (std::vector<std::string>{"", "", "", "0ns:true", "", "1s:false"}));
}

TEST(UntilDelayedTest, Cases) {
  {
    SCOPED_TRACE("right side true from 1.5: the value at 0 is true once both reach 2");
    auto op = x_until_y<Until<bool, false, false>>(1, 2);
    EXPECT_EQ(run<bool>(*op, {sample("x", 1, 0), sample("y", -1, 0), sample("y", 1, 1.5),
                              sample("x", 1, 2), sample("y", 1, 2)}),
              (std::vector<std::string>{"", "", "", "", "0ns:true"}));
  }
  {
    SCOPED_TRACE("floats: a candidate before the first right step is the left prefix");
    auto u = scripted_until<Until<double, false, false>>(window(0, 2));
    EXPECT_EQ(u.drive({{{at(0, 3.0), at(1, 2.0), at(2, 5.0)}, {at(1, 1.0), at(2, 0.5)}, 2}}),
              (std::vector<std::string>{"0ns:3.0"}));
  }
  {
    SCOPED_TRACE("times wait for both watermarks to pass their window end");
    auto u = scripted_until<Until<double, false, false>>(window(0, 1));
    EXPECT_EQ(u.drive({{{at(0, 1.0)}, {at(0, 2.0)}, 0},
                       {{at(1, 1.0)}, {}, 1},
                       {{at(2, 1.0)}, {}, 2},
                       {{}, {at(2, 3.0)}, 2}}),
              (std::vector<std::string>{"", "", "", "0ns:1.0 1s:1.0"}));
  }
}

TEST(UntilEagerTest, DecisionsBeforeTheWindowIsComplete) {
  {
    SCOPED_TRACE("U[1, 5]: the left child fails at t, decided at the first candidate");
    auto u = scripted_until<Until<bool, true, false>>(window(1, 5));
    EXPECT_EQ(u.drive({{{at(0, false)}, {at(0, false)}, 0}, {{}, {}, 0.5}, {{}, {}, 1}}),
              (std::vector<std::string>{"", "", "0ns:false"}));
  }
  {
    SCOPED_TRACE("U[0, 5]: falsified at ws itself decides at once");
    auto u = scripted_until<Until<bool, true, false>>(window(0, 5));
    EXPECT_EQ(u.drive({{{at(0, false)}, {at(0, true)}, 0}}),
              (std::vector<std::string>{"0ns:false"}));
  }
  {
    SCOPED_TRACE("U[2, 3]: failed before the window decides though the right child lags there");
    auto u = scripted_until<Until<bool, true, false>>(window(2, 3));
    u.right->known = secs(0.5);
    EXPECT_EQ(u.drive({{{at(0, true), at(1, false)}, {at(0, true)}, 2}}),
              (std::vector<std::string>{"0ns:false"}));
  }
  {
    SCOPED_TRACE("top reached with the window incomplete is output");
    auto u = scripted_until<Until<bool, true, false>>(window(0, 5));
    EXPECT_EQ(u.drive({{{at(0, true), at(1, true)}, {at(0, false), at(1, true)}, 1}}),
              (std::vector<std::string>{"0ns:true 1s:true"}));
  }
  {
    SCOPED_TRACE("neither decided nor complete: the walk stops");
    auto u = scripted_until<Until<bool, true, false>>(window(0, 5));
    EXPECT_EQ(u.drive({{{at(0, true)}, {at(0, false)}, 0}, {{at(1, true)}, {at(1, false)}, 1}}),
              (std::vector<std::string>{"", ""}));
  }
  {
    SCOPED_TRACE("floats: decided while every earlier candidate was NaN gives -inf");
    auto u = scripted_until<Until<double, true, false>>(window(0, 5));
    EXPECT_EQ(u.drive({{{at(0, -inf)}, {at(0, 1.0)}, 0}}), (std::vector<std::string>{"0ns:-inf"}));
  }
}

TEST(UntilEagerTest, AnOpenCandidateKeepsAFalsificationFromDeciding) {
  // The left child is known only through 0 (its horizon) although it has output a false at 1.
  // The candidate 0.5 lies beyond that horizon while the right side holds there, so the false
  // at 1 does not decide time 0.
  auto u = scripted_until<Until<bool, true, false>>(window(0.5, 1));
  u.left->known = secs(0);
  EXPECT_EQ(u.drive({{{at(0, true), at(1, false)}, {at(0, true), at(1, false)}, 1}}),
            (std::vector<std::string>{""}));
  // Once the left child is known past 0.5, the candidate 0.5 is true: the time is decided.
  u.left->known = std::nullopt;
  EXPECT_EQ(u.drive({{{at(1.5, false)}, {}, 1.5}}),
            (std::vector<std::string>{"0ns:true 500ms:false 1s:false"}));
}

TEST(UntilEagerTest, KnownThrough) {
  auto u = scripted_until<Until<bool, true, false>>(window(0, 2));
  EXPECT_EQ(u.op->known_through(), secs(0));
  u.right->known = secs(1);
  EXPECT_EQ(u.op->known_through(), secs(0));
  u.right->known = std::nullopt;
  u.drive({{{at(0, true), at(3, true)}, {at(0, false), at(3, false)}, 3}});
  EXPECT_EQ(u.op->known_through(), secs(1));
  u.left->known = secs(2.5);
  EXPECT_EQ(u.op->known_through(), secs(0.5));
  auto delayed = scripted_until<Until<bool, false, false>>(window(0, 2));
  delayed.left->known = secs(4);
  EXPECT_EQ(delayed.op->known_through(), std::nullopt);
}

TEST(UntilEagerTest, LateOutputReopensTimes) {
  // The right child is eager and known through 2 only. Times 0 and 1 are decided (top); a late
  // right output at 2.5 reopens 0.5, at or before last_evaluated, whose window reaches past the
  // lower watermark.
  auto u = scripted_until<Until<bool, true, false>>(window(0, 2));
  u.right->known = secs(2);
  EXPECT_EQ(
      u.drive(
          {{{at(0, true), at(1, true), at(3, true)}, {at(0, true), at(1, true), at(3, false)}, 3}}),
      (std::vector<std::string>{"0ns:true 1s:true"}));
  EXPECT_EQ(u.drive({{{}, {at(2.5, false)}, 3}}), (std::vector<std::string>{"500ms:true"}));
}

// ---- RoSI mode ------------------------------------------------------------------------------

TEST(UntilRosiTest, WorkedExample) {
  auto op = x_until_y<Until<RI, false, true>>(0, 2);
  EXPECT_EQ(run<RI>(*op, {sample("x", 1, 0), sample("y", -1, 0), sample("x", 2, 1),
                          sample("y", 3, 1), sample("x", 0.5, 2), sample("y", -2, 2)}),
            (std::vector<std::string>{
                "", "0ns:RobustnessInterval(-1.0, 1.0)",
                "0ns:RobustnessInterval(-1.0, 1.0) 1s:RobustnessInterval(-inf, 2.0)",
                "0ns:RobustnessInterval(1.0, 1.0) 1s:RobustnessInterval(2.0, 2.0)",
                "0ns:RobustnessInterval(1.0, 1.0) 1s:RobustnessInterval(2.0, 2.0) "
                "2s:RobustnessInterval(-inf, 0.5)",
                "0ns:RobustnessInterval(1.0, 1.0) 1s:RobustnessInterval(2.0, 2.0) "
                "2s:RobustnessInterval(-2.0, 0.5)"}));
}

TEST(UntilRosiTest, NoRaiseOnceTheRightChildIsKnownPastTheWindow) {
  auto u = scripted_until<Until<RI, false, true>>(window(0, 1));
  EXPECT_EQ(u.drive({{{at(1, RI{1, 5})}, {at(1, RI{3, 3})}, 1}, {{}, {at(2, RI{3, 3})}, 2}}),
            (std::vector<std::string>{"1s:RobustnessInterval(-inf, 5.0)",
                                      "1s:RobustnessInterval(-inf, 3.0)"}));
}

TEST(UntilRosiTest, HeldLeftValueWidenedByItsReach) {
  auto u = scripted_until<Until<RI, false, true>>(window(0.5, 1), {secs(0), secs(1)});
  EXPECT_EQ(u.drive({{{at(0, RI{2, 2})}, {at(0, RI{1, 1})}, 0},
                     {{at(1, RI{3, 4})}, {at(1, RI{5, 5})}, 1}}),
            (std::vector<std::string>{"",
                                      "0ns:RobustnessInterval(-inf, 2.0) "
                                      "500ms:RobustnessInterval(-inf, 4.0)"}));
}

TEST(UntilRosiTest, HeldRightValueWidenedByItsReach) {
  // U[0, 0] over a left child that is top and final everywhere, so the value at t is the right
  // child's value held at t. The right child outputs 1 (true) at 1 s; the left child's outputs
  // queue 1 s and 3 s. The right child's watermark is its known_through; it counts as final
  // through the watermark less the larger of its lookahead and reach (lower, upper).
  struct Case {
    const char* what;
    double lower_reach, upper_reach, lookahead, watermark;
    const char* interval;
    const char* truth;
  };
  const Case cases[] = {
      {"no reach: final through the watermark", 0, 0, 0, 3,
       "1s:RobustnessInterval(1.0, 1.0) 3s:RobustnessInterval(1.0, 1.0)", "1s:true 3s:true"},
      {"the upper bound waits for the watermark", 0, 1, 0, 3.5,
       "1s:RobustnessInterval(1.0, 1.0) 3s:RobustnessInterval(1.0, inf)", "1s:true 3s:true"},
      {"the lower bound waits for the watermark", 1, 0, 0, 3,
       "1s:RobustnessInterval(1.0, 1.0) 3s:RobustnessInterval(-inf, 1.0)", "1s:true 3s:false"},
      {"both bounds reached, not final for the lookahead", 0, 1, 2, 4,
       "1s:RobustnessInterval(1.0, 1.0) 3s:RobustnessInterval(1.0, 1.0)", "1s:true 3s:true"},
      {"neither bound reached: undecided after the step's own time", 3, 3, 0, 3,
       "1s:RobustnessInterval(1.0, inf) 3s:RobustnessInterval(-inf, inf)", "1s:true 3s:false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reach reach{secs(c.lower_reach), secs(c.upper_reach)};
    auto interval =
        scripted_until<Until<RI, false, true>>(window(0, 0), {}, reach, secs(c.lookahead));
    auto truth =
        scripted_until<Until<bool, false, true>>(window(0, 0), {}, reach, secs(c.lookahead));
    interval.right->known = truth.right->known = secs(c.watermark);
    interval.left->known = truth.left->known = secs(100);
    EXPECT_EQ(interval.drive({{{at(1, RI{inf, inf}), at(3, RI{inf, inf})}, {at(1, RI{1, 1})}, 3}}),
              (std::vector<std::string>{c.interval}));
    EXPECT_EQ(truth.drive({{{at(1, true), at(3, true)}, {at(1, true)}, 3}}),
              (std::vector<std::string>{c.truth}));
  }
}

TEST(UntilRosiTest, RaiseUsesThePrefixWhereTheRightChildIsStillOpen) {
  // U[0, 3]: the right child is exact through 1 only; a right change point may still appear
  // anywhere after 1, where the left prefix is still 4, although it fell to 0 at 2.
  auto u = scripted_until<Until<RI, false, true>>(window(0, 3));
  EXPECT_EQ(u.drive({{{at(0, RI{5, 5}), at(1, RI{4, 4}), at(2, RI{0, 0})},
                      {at(0, RI{-1, -1}), at(1, RI{-1, -1}), at(2, RI{-1, 2})},
                      2}}),
            (std::vector<std::string>{"0ns:RobustnessInterval(-1.0, 4.0) "
                                      "1s:RobustnessInterval(-1.0, 4.0) "
                                      "2s:RobustnessInterval(-1.0, 0.0)"}));
}

TEST(UntilRosiTest, FinalOnlyWithExactValues) {
  auto u = scripted_until<Until<RI, false, true>>(window(0, 0));
  // The right value at 0 is still open although the right child is exact at 1.
  EXPECT_EQ(
      u.drive({{{at(0, RI{3, 3}), at(1, RI{3, 3})}, {at(0, RI{0, 2}), at(1, RI{1, 1})}, 1},
               {{}, {at(0, RI{2, 2})}, 1},
               {{at(2, RI{3, 3})}, {at(2, RI{1, 1})}, 2}}),
      (std::vector<std::string>{"0ns:RobustnessInterval(0.0, 2.0) 1s:RobustnessInterval(1.0, 1.0)",
                                "0ns:RobustnessInterval(2.0, 2.0) 1s:RobustnessInterval(1.0, 1.0)",
                                "2s:RobustnessInterval(1.0, 1.0)"}));
}

TEST(UntilRosiTest, ALateValueNotExactUnsettlesTheDataAfterIt) {
  // The left child reaches a second ahead, so its data count as final a second behind its
  // watermark while every cached value before is exact. A late interval at 2.5 unsettles them
  // from 2.5 on, although the values before it had all been found exact: time 3, whose window
  // holds exact values only, stays open.
  auto u = scripted_until<Until<RI, false, true>>(window(0, 1), {secs(0), secs(1)});
  std::vector<ChildUpdates<RI>> rounds;
  for (int k = 0; k < 5; ++k) rounds.push_back({{at(k, RI{1, 1})}, {at(k, RI{1, 1})}, double(k)});
  u.drive(rounds);
  const std::string open =
      "2.5s:RobustnessInterval(-inf, 1.0) 3s:RobustnessInterval(-inf, 1.0) "
      "4s:RobustnessInterval(-inf, 1.0) 5s:RobustnessInterval(-inf, 1.0)";
  EXPECT_EQ(u.drive({{{at(2.5, RI{0, 2}), at(5, RI{1, 1})}, {at(5, RI{1, 1})}, 5}, {{}, {}, 5}}),
            (std::vector<std::string>{open, open}));
}

// One value that is not exact, left or right, in a long run of exact ones: every time whose
// window holds it stays open, every other one becomes final, whether the update sweeps the
// queue from scratch (after a repeated step) or keeps what the times have met, or folds each
// window.
TEST(UntilRosiTest, OneOpenValueKeepsItsWindowsOpenOnTheSweepToo) {
  struct Case {
    const char* name;
    bool left_open;
  };
  for (const Case c : {Case{"left", true}, Case{"right", false}}) {
    SCOPED_TRACE(c.name);
    auto [sweep_left, sweep_l] = scripted<RI>("a");
    auto [sweep_right, sweep_r] = scripted<RI>("b");
    auto [fold_left, fold_l] = scripted<RI>("a");
    auto [fold_right, fold_r] = scripted<RI>("b");
    Until<RI, false, true> sweep(window(0, 3), std::move(sweep_l), std::move(sweep_r));
    Until<RI, false, true> fold(window(0, 3), std::move(fold_l), std::move(fold_r), Path::Caches);
    for (int k = 0; k < 60; ++k) {
      // Steps of both children at quarter seconds, one of them open at 5. With it, the left value
      // at 4.5 again: the sweep starts over from every cached step, and the time 2, whose
      // window ends at 5, is then the earliest one still open.
      const double t = k * 0.25;
      const RI left = c.left_open && k == 20 ? RI{0, 2} : RI{1, 1};
      const RI right = !c.left_open && k == 20 ? RI{0, 2} : RI{1, 1};
      sweep_left->next = fold_left->next = {at(t, left)};
      if (k == 20) sweep_left->next = fold_left->next = {at(4.5, RI{1, 1}), at(t, left)};
      sweep_right->next = fold_right->next = {at(t, right)};
      const std::vector<Step<RI>> swept = feed<RI>(sweep, sample("x", 0, t));
      const std::vector<Step<RI>> folded = feed<RI>(fold, sample("x", 0, t));
      ASSERT_TRUE(testing::same_steps(swept, folded))
          << "update " << k << ": " << describe(swept) << " | " << describe(folded);
    }
    EXPECT_EQ(sweep.path(), Path::Road);
  }
}

TEST(UntilRosiTest, KnownThroughIsTheEarlierWatermark) {
  auto u = scripted_until<Until<RI, false, true>>(window(0, 1));
  u.drive({{{at(0, RI{1, 1}), at(3, RI{1, 1})}, {at(0, RI{1, 1}), at(2, RI{1, 1})}, 3}});
  EXPECT_EQ(u.op->known_through(), secs(2));
}

// ---- structure ------------------------------------------------------------------------------

TEST(UntilStructureTest, PrintedFormLookaheadAndReach) {
  auto op = std::make_unique<Until<bool, false, false>>(
      window(0.5, 2), gt<bool>("x", 1),
      std::make_unique<Atomic<bool>>(Predicate::less_than(intern("y"), 3)));
  EXPECT_EQ(op->to_string(), "(x > 1) U[0.5, 2] (y < 3)");
  EXPECT_EQ((x_until_y<Until<bool, false, false>>(0, 10)->to_string()), "(x > 0) U[0, 10] (y > 0)");
  EXPECT_EQ((x_until_y<Until<bool, false, false>>(0.25, 1.5)->to_string()),
            "(x > 0) U[0.25, 1.5] (y > 0)");
  EXPECT_EQ(op->get_max_lookahead(), secs(2));
  // A held value can change until the children are known a whole window past it.
  EXPECT_EQ(op->reach(), (Reach{secs(2), secs(2)}));
  auto u = scripted_until<Until<bool, false, false>>(window(1, 3), {secs(1), secs(4)},
                                                     {secs(2), secs(0)});
  EXPECT_EQ(u.op->reach(), (Reach{secs(7), secs(7)}));
}

TEST(UntilStructureTest, RoutingAndTheEarlyReturn) {
  auto u = scripted_until<Until<RI, false, true>>(window(0, 1));
  u.left->signals = SignalSet{intern("x")};
  u.right->signals = SignalSet{intern("y")};
  u.op->get_signal_identifiers();
  // Only the right child outputs while the left cache is empty: buffered and queued only.
  u.right->next = {at(0, RI{1, 1})};
  EXPECT_EQ(describe(feed<RI>(*u.op, sample("y", 0, 0))), "");
  EXPECT_EQ(u.left->updates, 0);
  EXPECT_EQ(u.right->updates, 1);
  // A step of neither signal calls neither child but still walks the queue.
  u.left->next = {at(0, RI{2, 2})};
  feed<RI>(*u.op, sample("x", 0, 0));
  EXPECT_EQ(describe(feed<RI>(*u.op, sample("z", 0, 0.5))), "0ns:RobustnessInterval(1.0, 2.0)");
  EXPECT_EQ(u.left->updates, 1);
  EXPECT_EQ(u.right->updates, 1);
}

TEST(UntilStructureTest, ATimeBeforeTheLeftChildsFirstOutputIsGivenUp) {
  // The right child starts at 0, the left one at 1: time 0 never has a left value. It is
  // dropped, so the later times are evaluated and the caches stay bounded.
  auto op = x_until_y<Until<double, false, false>>(0, 1);
  std::vector<Step<double>> samples = {sample("y", 1, 0)};
  for (int i = 1; i < 200; ++i) {
    samples.push_back(sample("x", 1, i));
    samples.push_back(sample("y", 2, i));
  }
  const std::vector<std::string> outputs = run<double>(*op, samples);
  EXPECT_EQ(outputs[4], "1s:1.0");
  const std::size_t warm = op->total_size();
  std::vector<Step<double>> more;
  for (int i = 200; i < 2000; ++i) {
    more.push_back(sample("x", 1, i));
    more.push_back(sample("y", 2, i));
  }
  run<double>(*op, more);
  EXPECT_LE(op->total_size(), warm + 16 * sizeof(Step<double>));
}

TEST(UntilStructureTest, OverflowStops) {
  auto [l, left] = scripted<double>();
  auto [r, right] = scripted<double>();
  r->lookahead = Duration::open_end();
  try {
    Until<double, false, false> op(window(0, 1), std::move(left), std::move(right));
    FAIL() << "no stop";
  } catch (const Stop& stop) {
    EXPECT_EQ(stop.message, "overflow when adding durations");
  }
}

template <class Op>
class UntilCombinationTest : public ::testing::Test {};

using UntilCombinations =
    ::testing::Types<Until<bool, false, false>, Until<bool, true, false>, Until<bool, false, true>,
                     Until<double, false, false>, Until<double, true, false>,
                     Until<double, false, true>, Until<RI, false, false>, Until<RI, true, false>,
                     Until<RI, false, true>>;
TYPED_TEST_SUITE(UntilCombinationTest, UntilCombinations);

TYPED_TEST(UntilCombinationTest, ResetCloneAndBoundedCaches) {
  using Op = TypeParam;
  using T = typename Op::Value;
  std::vector<Step<double>> trace;
  for (int i = 0; i < 3000; ++i) {
    trace.push_back(sample(i % 2 == 0 ? "x" : "y", (i * 7919 % 13) - 6.0, (i / 2) * 0.5));
  }
  auto op = x_until_y<Op>(0.5, 2);
  const std::size_t fresh = op->total_size();
  const std::vector<std::string> first = run<T>(*op, trace);
  op->reset();
  EXPECT_GE(op->total_size(), fresh);
  EXPECT_EQ(run<T>(*op, trace), first);

  op->reset();
  run<T>(*op, std::vector<Step<double>>(trace.begin(), trace.begin() + 1500));
  OperatorPtr<T> copy = op->clone();
  const std::vector<Step<double>> rest(trace.begin() + 1500, trace.end());
  const std::vector<std::string> tail = run<T>(*op, rest);
  EXPECT_EQ(run<T>(*copy, rest), tail);
  EXPECT_EQ(std::vector<std::string>(first.begin() + 1500, first.end()), tail);

  op->reset();
  run<T>(*op, std::vector<Step<double>>(trace.begin(), trace.begin() + 500));
  const std::size_t warm = op->total_size();
  run<T>(*op, std::vector<Step<double>>(trace.begin() + 500, trace.end()));
  EXPECT_LE(op->total_size(), warm + 32 * sizeof(Step<T>));
}

// Delayed Until over truth values and numbers, and eager Until over truth values, start on their
// road where the windows fit the ticks, and otherwise, or when asked, on the caches.
TEST(UntilRoadTest, StartsOnTheRoadWhereItsWindowsFit) {
  struct Case {
    const char* name;
    Path asked;
    TimeInterval interval;
    Path expected;
  };
  const Case cases[] = {
      {"a window from 0", Path::Road, window(0, 2), Path::Road},
      {"a window from later on", Path::Road, window(0.5, 2), Path::Road},
      {"a point", Path::Road, window(1, 1), Path::Road},
      {"asked for the caches", Path::Caches, window(0, 2), Path::Caches},
      {"a window that starts after it ends", Path::Road, window(2, 1), Path::Caches},
      {"a window beyond the ticks",
       Path::Road,
       {secs(0), Duration::from_nanos(~std::uint64_t{0} - 1)},
       Path::Caches},
  };
  for (const Case& c : cases) {
    const Until<double, false, false> numbers(c.interval, gt<double>("x", 0), gt<double>("y", 0),
                                              c.asked);
    const Until<bool, false, false> truth(c.interval, gt<bool>("x", 0), gt<bool>("y", 0), c.asked);
    const Until<bool, true, false> eager(c.interval, gt<bool>("x", 0), gt<bool>("y", 0), c.asked);
    const Until<double, true, false> eager_numbers(c.interval, gt<double>("x", 0),
                                                   gt<double>("y", 0), c.asked);
    EXPECT_EQ(numbers.path(), c.expected) << c.name;
    EXPECT_EQ(truth.path(), c.expected) << c.name;
    EXPECT_EQ(eager.path(), c.expected) << c.name;
    // Eager mode over numbers has no road.
    EXPECT_EQ(eager_numbers.path(), Path::Caches) << c.name;
  }
}

// A step that does not fit the road (late, repeated, held for a limited time, NaN; in eager
// mode also an input time behind the children's outputs, or a child whose horizon lags its
// outputs) moves the operator to the caches for good, with the outputs the caches give from the
// start; a reset puts it back on the road.
template <class Op>
class UntilRoadLeaveTest : public ::testing::Test {};
using RoadOperators = ::testing::Types<Until<bool, false, false>, Until<double, false, false>,
                                       Until<bool, true, false>>;
TYPED_TEST_SUITE(UntilRoadLeaveTest, RoadOperators);

TYPED_TEST(UntilRoadLeaveTest, LeavesForGoodAtAStepThatDoesNotFit) {
  using Op = TypeParam;
  using T = typename Op::Value;
  constexpr bool eager = std::is_same_v<Op, Until<bool, true, false>>;
  const T lo = T(0);
  const T hi = T(1);
  struct Misfit {
    const char* name;
    std::optional<Step<T>> step;
    bool on_left;
    // Instead of the step: the input time, or the left child's horizon, at the misfit update.
    std::optional<double> now;
    std::optional<Duration> left_known;
  };
  // Five updates on the road, then the misfit, then more in order.
  auto updates_with = [&](const Misfit& m) {
    std::vector<ChildUpdates<T>> u;
    for (int i = 0; i < 5; ++i) {
      u.push_back({{at(i, i % 2 ? hi : lo)}, {at(i, i % 3 ? lo : hi)}, static_cast<double>(i)});
    }
    if (m.step) (m.on_left ? u.back().left : u.back().right).push_back(*m.step);
    if (m.now) u.back().now = *m.now;
    for (int i = 5; i < 9; ++i) {
      u.push_back({{at(i, hi)}, {at(i, i % 2 ? hi : lo)}, static_cast<double>(i)});
    }
    return u;
  };
  Step<T> limited = at(4.5, hi);
  limited.hold_until = secs(4.75);
  std::vector<Misfit> misfits = {{"a late left step", at(3.5, hi), true, {}, {}},
                                 {"a repeated right step", at(4, hi), false, {}, {}},
                                 {"a step held for a limited time", limited, true, {}, {}}};
  if constexpr (std::is_same_v<T, double>) {
    misfits.push_back({"NaN", at(4.5, std::numeric_limits<double>::quiet_NaN()), false, {}, {}});
  }
  if constexpr (eager) {
    misfits.push_back({"an input time behind the outputs", {}, true, 2.5, {}});
    misfits.push_back({"a horizon behind the outputs", {}, true, {}, secs(3.5)});
  }
  auto make = [](Path path) {
    auto [l, left] = scripted<T>("a");
    auto [r, right] = scripted<T>("b");
    return ScriptedUntil<T>{
        l, r, std::make_unique<Op>(window(0.5, 2), std::move(left), std::move(right), path)};
  };
  auto path_of = [](const ScriptedUntil<T>& u) { return static_cast<Op&>(*u.op).path(); };
  for (const Misfit& m : misfits) {
    SCOPED_TRACE(m.name);
    const std::vector<ChildUpdates<T>> updates = updates_with(m);
    const std::vector<ChildUpdates<T>> before(updates.begin(), updates.begin() + 4);
    const std::vector<ChildUpdates<T>> at_misfit(updates.begin() + 4, updates.begin() + 5);
    const std::vector<ChildUpdates<T>> after(updates.begin() + 5, updates.end());
    ScriptedUntil<T> caches = make(Path::Caches);
    ScriptedUntil<T> road = make(Path::Road);
    EXPECT_EQ(road.drive(before), caches.drive(before));
    EXPECT_EQ(path_of(road), Path::Road);
    // The horizon holds for the misfit update only.
    road.left->known = caches.left->known = m.left_known;
    EXPECT_EQ(road.drive(at_misfit), caches.drive(at_misfit));
    EXPECT_EQ(road.op->known_through(), caches.op->known_through());
    road.left->known = caches.left->known = std::nullopt;
    EXPECT_EQ(road.drive(after), caches.drive(after));
    EXPECT_EQ(road.op->known_through(), caches.op->known_through());
    EXPECT_EQ(path_of(road), Path::Caches);
    road.op->reset();
    EXPECT_EQ(path_of(road), Path::Road);
    caches.op->reset();
    EXPECT_EQ(road.drive(updates), caches.drive(updates));
  }
}

// Every mode built for the summaries (`Path::Road`) against the same operator folding every
// window in full (`Path::Caches`), over random outputs of two scripted children: windows from
// empty to thousands of child steps, several steps per update, horizons behind the outputs,
// input times behind the children, signed zeros, and, from the middle of a run on, late and
// repeated steps and NaN. Outputs bit for bit and known_through at every update.
template <class Op>
class UntilPathTest : public ::testing::Test {};
TYPED_TEST_SUITE(UntilPathTest, UntilCombinations);

template <class T>
T random_value(testing::RandomOutputs<double>& random, bool nan_allowed) {
  double v = random.value();
  while (!nan_allowed && v != v) v = random.value();
  if constexpr (std::is_same_v<T, bool>) {
    return v > 0 || (v == 0 && !std::signbit(v));
  } else if constexpr (std::is_same_v<T, double>) {
    return v;
  } else {
    return random.pick(3) == 0 ? RI{v, v + 1} : RI{v, v};
  }
}

TYPED_TEST(UntilPathTest, TheSummariesAgreeWithTheFullFold) {
  using Op = TypeParam;
  using T = typename Op::Value;
  testing::RandomOutputs<double> random(20261217);
  auto pick = [&](int n) { return random.pick(n); };
  const std::vector<Duration> bounds = {secs(0), secs(0.5), secs(1),  Duration{2, 250'000'001},
                                        secs(3), secs(40),  secs(400)};
  constexpr bool rosi = std::is_same_v<Op, Until<T, false, true>>;
  const int rounds = rosi ? 40 : 150;
  for (int round = 0; round < rounds; ++round) {
    Duration start = bounds[pick(rosi ? 5 : 7)];
    Duration end = bounds[pick(rosi ? 5 : 7)];
    if (end < start) std::swap(start, end);
    SCOPED_TRACE(testing::describe(std::vector<Step<T>>{}) + "round " + std::to_string(round));
    auto [road_left, road_l] = scripted<T>("a");
    auto [road_right, road_r] = scripted<T>("b");
    auto [caches_left, caches_l] = scripted<T>("a");
    auto [caches_right, caches_r] = scripted<T>("b");
    Op road({start, end}, std::move(road_l), std::move(road_r));
    Op caches({start, end}, std::move(caches_l), std::move(caches_r), Path::Caches);
    Duration t_left = bounds[pick(3)];
    Duration t_right = bounds[pick(3)];
    const int updates = rosi ? 80 : 400;
    for (int update = 0; update < updates; ++update) {
      const bool disorder = update >= updates / 2 && round % 2 == 0;
      const bool nan = disorder && round % 4 == 0;
      auto outputs = [&](Duration& t) {
        std::vector<Step<T>> steps;
        for (int n = pick(3); n > 0; --n) {
          steps.push_back(output_step(random_value<T>(random, nan), t));
          t = t + random.gap();
        }
        if (disorder && !steps.empty() && pick(4) == 0) {
          // A step before the newest: just before it, or seconds back, or at a time already
          // output, with another value.
          Step<T> extra = steps.back();
          extra.value = random_value<T>(random, nan);
          const int back = pick(3);
          if (back == 0 && steps.size() >= 2) {
            extra.timestamp = steps[steps.size() - 2].timestamp + Duration{0, 1};
          } else if (back == 1) {
            extra.timestamp = saturating_sub(extra.timestamp, secs(2.5));
          }
          steps.push_back(extra);
        }
        return steps;
      };
      const std::vector<Step<T>> left = outputs(t_left);
      const std::vector<Step<T>> right = outputs(t_right);
      std::optional<Duration> left_known;
      std::optional<Duration> right_known;
      if (!left.empty() && pick(4) == 0) {
        left_known = saturating_sub(left.back().timestamp, secs(0.5));
      }
      if (!right.empty() && pick(4) == 0) {
        right_known = saturating_sub(right.back().timestamp, secs(0.5));
      }
      road_left->next = caches_left->next = left;
      road_right->next = caches_right->next = right;
      road_left->known = caches_left->known = left_known;
      road_right->known = caches_right->known = right_known;
      // Mostly the later child's newest time, sometimes behind it.
      Duration now = std::max(t_left, t_right);
      if (pick(5) == 0) now = saturating_sub(std::min(t_left, t_right), secs(pick(2) * 2.5));
      const double now_s = static_cast<double>(now.seconds) + now.nanoseconds * 1e-9;
      const std::vector<Step<T>> on_road = feed<T>(road, sample("x", 0, now_s));
      const std::vector<Step<T>> on_caches = feed<T>(caches, sample("x", 0, now_s));
      ASSERT_TRUE(testing::same_steps(on_road, on_caches))
          << "update " << update << ": " << describe(on_road) << " | " << describe(on_caches);
      ASSERT_EQ(road.known_through(), caches.known_through()) << "update " << update;
    }
    if (round % 2 == 1 && std::is_same_v<Op, Until<T, false, false>>) {
      // Without NaN, late or repeated steps, the whole run was on the summaries.
      EXPECT_EQ(road.path(), Path::Road);
    }
  }
}

}  // namespace
}  // namespace korvo
