#include "korvo/operators/unary_temporal_operators.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvo/operators/atomic_operators.hpp"
#include "korvo/operators/ticks.hpp"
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
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TimeInterval window(double start, double end) { return {secs(start), secs(end)}; }

std::vector<double> times_of(const TimeQueue& q) {
  std::vector<double> v;
  for (Duration t : q.view()) v.push_back(t.as_secs_f64());
  return v;
}

template <class T>
std::vector<double> cache_times(const RingBuffer<T>& cache) {
  std::vector<double> v;
  for (const Step<T>& s : cache) v.push_back(s.timestamp.as_secs_f64());
  return v;
}

// One update of a scripted child: what it outputs and the known_through it reports after.
template <class T>
struct ChildUpdate {
  std::vector<Step<T>> outputs;
  std::optional<Duration> known = std::nullopt;
};

// Feeds the scripted child's updates through `op`; the outputs of each update.
template <class T>
std::vector<std::vector<Step<T>>> drive_steps(StlOperator<T>& op, Script<T>& script,
                                              const std::vector<ChildUpdate<T>>& updates) {
  std::vector<std::vector<Step<T>>> outputs;
  for (const ChildUpdate<T>& u : updates) {
    script.next = u.outputs;
    script.known = u.known;
    outputs.push_back(feed<T>(op, sample("x", 0, 0)));
  }
  return outputs;
}

template <class T>
std::vector<std::string> describe_each(const std::vector<std::vector<Step<T>>>& per_update) {
  std::vector<std::string> texts;
  for (const std::vector<Step<T>>& steps : per_update) texts.push_back(describe(steps));
  return texts;
}

// Feeds the scripted child's updates through `op` and describes each update's outputs.
template <class T>
std::vector<std::string> drive(StlOperator<T>& op, Script<T>& script,
                               const std::vector<ChildUpdate<T>>& updates) {
  return describe_each(drive_steps(op, script, updates));
}

// The paths an operator evaluates on: the road where its mode has one, and the caches.
template <class Op>
std::vector<Path> paths_of() {
  if constexpr (Op::has_road) {
    return {Path::Road, Path::Caches};
  } else {
    return {Path::Caches};
  }
}

std::string path_name(Path path) { return path == Path::Road ? "on the road" : "on the caches"; }

template <class Op>
std::pair<std::shared_ptr<Script<typename Op::Value>>, std::unique_ptr<Op>> over_scripted(
    TimeInterval interval, double lookahead = 0, Reach reach = {}, Path path = Path::Road) {
  using T = typename Op::Value;
  auto [script, child] = scripted<T>();
  script->lookahead = secs(lookahead);
  script->reach_pair = reach;
  return {script, std::make_unique<Op>(interval, std::move(child), path)};
}

// Drives the same scripted updates through the operator on each of its paths: each gives the
// expected outputs, and the caches give the road's bit for bit.
template <class Op>
void expect_on_each_path(TimeInterval interval,
                         const std::vector<ChildUpdate<typename Op::Value>>& updates,
                         const std::vector<std::string>& expected, double lookahead = 0) {
  using T = typename Op::Value;
  std::optional<std::vector<std::vector<Step<T>>>> first;
  for (const Path path : paths_of<Op>()) {
    auto [script, op] = over_scripted<Op>(interval, lookahead, {}, path);
    const std::vector<std::vector<Step<T>>> outputs = drive_steps<T>(*op, *script, updates);
    EXPECT_EQ(describe_each(outputs), expected) << path_name(path);
    if (!first) {
      first = outputs;
      continue;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_TRUE(testing::same_steps(outputs[i], (*first)[i]))
          << path_name(path) << ", update " << i << ": " << describe(outputs[i]);
    }
  }
}

// ---- the evaluation queue -------------------------------------------------------------------

TEST(EnqueueEvalWindowsTest, ShiftedTimesAfterLastEvaluatedAndFromFirstTs) {
  // Eager F[2, 5]: a child step at 10 queues 10 and 8, not 5 (not after last_evaluated 6).
  TimeQueue q;
  unary_temporal_caches::enqueue_eval_windows(q, secs(10), secs(0), window(2, 5), secs(6));
  EXPECT_EQ(times_of(q), (std::vector<double>{8, 10}));
  // A first child step at 3 queues only 3: 1 lies before first_ts 3, -2 does not exist.
  TimeQueue fresh;
  unary_temporal_caches::enqueue_eval_windows(fresh, secs(3), secs(3), window(2, 5), std::nullopt);
  EXPECT_EQ(times_of(fresh), (std::vector<double>{3}));
}

// ---- the monotone cache ---------------------------------------------------------------------

// Caches over a scripted child, with a lookahead long enough that no update prunes a step or
// evaluates before taking its steps.
template <class Caches>
struct CachesOverScript {
  using T =
      std::remove_cvref_t<decltype(std::declval<typename Caches::Output::value_type>().value)>;
  explicit CachesOverScript(TimeInterval interval) : caches(interval, secs(100)) {
    auto [s, c] = scripted<T>();
    script = s;
    child = std::move(c);
  }
  // One update with these child steps and child horizon; its outputs.
  std::string update(const std::vector<Step<T>>& steps, std::optional<Duration> known = {}) {
    script->known = known;
    std::vector<Step<T>> out;
    caches.update(*child, steps, out);
    return describe(out);
  }

  Caches caches;
  std::shared_ptr<Script<T>> script;
  OperatorPtr<T> child;
};

TEST(UnaryCachesTest, ANewStepRemovesTheNewestStepsItDominates) {
  // Eager F[0, end] over floats: the steps at 1 and 2 are cached, then a step at 3 arrives,
  // with the earliest queued time at 1.
  struct Case {
    const char* name;
    double first_value;
    double second_value;
    double end;
    std::optional<double> known;
    double new_value;
    std::vector<double> remaining;
  };
  const Case cases[] = {
      {"2.5 removes 2, stops at 3", 3, 2, 5, std::nullopt, 2.5, {1, 3}},
      {"equal values count as dominated", 3, 2, 5, std::nullopt, 3, {3}},
      {"the new step lies after the earliest window's end", 3, 2, 1.5, std::nullopt, 3, {1, 2, 3}},
      {"the new step at the earliest window's end", 3, 2, 2, std::nullopt, 3, {3}},
      // Only a step at or before the child's horizon removes: a later one may yet be followed
      // by a step the child owes before it.
      {"the new step after the child's horizon, the cache at it", 3, 2, 5, 2, 3, {1, 2, 3}},
      {"the new step after the child's horizon, the cache before it", 3, 2, 5, 2.5, 3, {1, 2, 3}},
      {"the new step at the child's horizon", 3, 2, 5, 3, 3, {3}},
      // A NaN neither removes nor is removed.
      {"a NaN is not removed", nan, 1, 5, std::nullopt, 9, {1, 3}},
      {"a NaN removes nothing", 3, 1, 5, std::nullopt, nan, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    CachesOverScript<UnaryTemporalCaches<TemporalKind::Eventually, double, true, false>> f(
        window(0, c.end));
    f.update({at(1, c.first_value), at(2, c.second_value)});
    std::optional<Duration> known;
    if (c.known) known = secs(*c.known);
    f.update({at(3, c.new_value)}, known);
    EXPECT_EQ(cache_times(f.caches.cache()), c.remaining) << c.name;
  }
}

TEST(UnaryCachesTest, AppendedStepKeepsTheHoldOfItsRemovedNeighbour) {
  // F[0, 5] over floats: 3 at 1, 2 at 2, then 2.5 at 3, which removes the 2. The step at 1
  // holds only until 2: the window [2, 7] has no start value, and its first step, 2.5 at 3,
  // is its maximum.
  expect_on_each_path<Eventually<double>>(
      window(0, 5), {{{at(1, 3.0), at(2, 2.0)}}, {{at(3, 2.5)}}, {{at(20, -9.0)}}},
      {"", "", "1s:3.0 2s:2.5 3s:2.5 15s:2.5"});
}

TEST(UnaryCachesTest, LateStepAtACachedTimeReplacesTheValueAndQueuesNothing) {
  // F[1, 2]: the times up to 2 are out after the first update; the step at 2 comes again with
  // another value.
  CachesOverScript<UnaryTemporalCaches<TemporalKind::Eventually, double, false, false>> f(
      window(1, 2));
  EXPECT_EQ(f.update({at(0, 1.0), at(2, 0.0), at(4, 5.0)}), "0ns:1.0 1s:0.0 2s:5.0");
  EXPECT_EQ(times_of(f.caches.eval_queue()), (std::vector<double>{3, 4}));
  EXPECT_EQ(f.update({at(2, 7.0)}), "");
  EXPECT_EQ(times_of(f.caches.eval_queue()), (std::vector<double>{3, 4}));
  EXPECT_EQ(cache_times(f.caches.cache()), (std::vector<double>{0, 2, 4}));
  EXPECT_EQ(f.caches.cache().zoh_at(secs(2))->value, 7.0);
}

// A late step at a time not cached yet, after the times through 1.5 are final.
template <class Caches>
CachesOverScript<Caches> with_late_step_at_a_new_time(std::string& outputs) {
  CachesOverScript<Caches> f(window(1, 2));
  f.update({at(0, 1.0), at(3.5, 0.0), at(4, 5.0)}, secs(3.5));
  outputs = f.update({at(3, 2.0)}, secs(3.5));
  EXPECT_EQ(cache_times(f.caches.cache()), (std::vector<double>{0, 3, 3.5, 4}));
  return f;
}

TEST(UnaryCachesTest, LateStepAtANewTimeQueuesItsTimesAgainOutsideRosi) {
  // Delayed mode evaluates again a time at or before the latest output (1, with the late step
  // in its window [2, 3]), and the times after it as usual.
  std::string delayed;
  const auto f = with_late_step_at_a_new_time<
      UnaryTemporalCaches<TemporalKind::Eventually, double, false, false>>(delayed);
  EXPECT_EQ(delayed, "1s:2.0");
  EXPECT_EQ(times_of(f.caches.eval_queue()), (std::vector<double>{2, 2.5, 3, 3.5, 4}));
  // RoSI mode keeps a final output final: 1 is not queued, 2 is (2 - start).
  std::string rosi;
  const auto r = with_late_step_at_a_new_time<
      UnaryTemporalCaches<TemporalKind::Eventually, double, false, true>>(rosi);
  EXPECT_EQ(times_of(r.caches.eval_queue()), (std::vector<double>{2, 2.5, 3, 3.5, 4}));
  EXPECT_EQ(rosi.find("1s:"), std::string::npos) << rosi;
}

// ---- delayed mode ---------------------------------------------------------------------------

TEST(UnaryDelayedTest, Sequences) {
  // Each row: one scripted child output per update, and the expected outputs per update.
  {
    SCOPED_TRACE("F[1, 2] over true, false, false");
    expect_on_each_path<Eventually<bool>>(window(1, 2),
                                          {{{at(0, true)}}, {{at(1.5, false)}}, {{at(3, false)}}},
                                          {"", "", "0ns:true 500ms:false 1s:false"});
  }
  {
    SCOPED_TRACE("F[1, 1.5]: a window with no cached step takes the held value");
    expect_on_each_path<Eventually<bool>>(window(1, 1.5),
                                          {{{at(0, true)}}, {{at(2, false), at(4, true)}}},
                                          {"", "0ns:true 500ms:true 1s:false 2s:false 2.5s:true"});
  }
  {
    SCOPED_TRACE("G[0, 3] over 2, 1, 4, 3");
    expect_on_each_path<Globally<double>>(
        window(0, 3), {{{at(0, 2.0)}}, {{at(1, 1.0)}}, {{at(2, 4.0)}}, {{at(5, 3.0)}}},
        {"", "", "", "0ns:1.0 1s:1.0 2s:3.0"});
  }
  {
    SCOPED_TRACE("F[0, 0]: every queued time is evaluated at once");
    expect_on_each_path<Eventually<double>>(window(0, 0),
                                            {{{at(0, 2.0)}}, {{at(1, 1.0)}}, {{at(2, 4.0)}}},
                                            {"0ns:2.0", "1s:1.0", "2s:4.0"});
  }
  {
    SCOPED_TRACE("stops at the first incomplete window; an empty child output still evaluates");
    expect_on_each_path<Globally<double>>(
        window(0, 2),
        {{{at(1, 1.0), at(2, 5.0), at(3, 0.0), at(4, 2.0)}, secs(3.5)}, {{}, std::nullopt}},
        {"1s:0.0", "2s:0.0"});
  }
}

TEST(UnaryDelayedTest, DeadlineBlocksRemovalAndDominatedUntilFoldsInFull) {
  // F[0, 2] over a child with lookahead 1: when the step at 4 arrives, time 1 is still queued,
  // so the dominated step at 3 stays and windows starting at or before 3 fold in full.
  expect_on_each_path<Eventually<double>>(
      window(0, 2),
      {{{at(0, 0.0)}}, {{at(1, 5.0)}}, {{at(3, 1.0)}, secs(2)}, {{at(4, 2.0)}}, {{at(6, 0.0)}}},
      {"", "", "0ns:5.0", "1s:5.0 2s:5.0", "3s:2.0 4s:2.0"}, 1);
}

// The outputs of all updates in one line.
std::string joined(const std::vector<std::string>& per_update) {
  std::string all;
  for (const std::string& s : per_update) {
    if (s.empty()) continue;
    if (!all.empty()) all += ' ';
    all += s;
  }
  return all;
}

// One child step per second with these values, through the operator on each of its paths.
template <class Op>
void expect_over_samples(TimeInterval interval, const std::vector<double>& values,
                         const std::string& expected) {
  std::vector<ChildUpdate<double>> updates;
  for (std::size_t i = 0; i < values.size(); ++i) {
    updates.push_back({{at(static_cast<double>(i), values[i])}});
  }
  for (const Path path : paths_of<Op>()) {
    auto [s, op] = over_scripted<Op>(interval, 0, {}, path);
    EXPECT_EQ(joined(drive<double>(*op, *s, updates)), expected) << path_name(path);
  }
}

using EagerEventually = Eventually<double, true, false>;
using EagerGlobally = Globally<double, true, false>;

TEST(UnaryDelayedTest, NaNInsideAWindowIsSkippedByTheFold) {
  // A NaN child value neither removes older values nor is removed: a window holding it takes
  // the extreme of the values around it, as the NaN-ignoring fold does, also when the NaN
  // comes first in the window.
  const std::vector<double> rising = {5, nan, 3, 0, 0, 0};
  const std::vector<double> falling = {-5, nan, -3, 0, 0, 0};
  expect_over_samples<Eventually<double>>(window(0, 2), rising, "0ns:5.0 1s:3.0 2s:3.0 3s:0.0");
  expect_over_samples<EagerEventually>(window(0, 2), rising, "0ns:5.0 1s:3.0 2s:3.0 3s:0.0");
  expect_over_samples<Globally<double>>(window(0, 2), falling, "0ns:-5.0 1s:-3.0 2s:-3.0 3s:0.0");
  expect_over_samples<EagerGlobally>(window(0, 2), falling, "0ns:-5.0 1s:-3.0 2s:-3.0 3s:0.0");
  // Only NaN in the window: NaN.
  expect_over_samples<Eventually<double>>(window(0, 1), {nan, nan, 1, 1}, "0ns:NaN 1s:1.0 2s:1.0");
}

TEST(UnaryDelayedTest, SignedZerosFoldAsTheMinimumAndMaximumDo) {
  // -0 ranks below +0: a later +0 does not remove an earlier -0 from G's window, nor a later
  // -0 an earlier +0 from F's, on the road and on the caches alike.
  const auto updates = [](double first, double second) {
    return std::vector<ChildUpdate<double>>{
        {{at(0, first)}}, {{at(1, second)}}, {{at(2, 1.0)}}, {{at(3, 1.0)}}, {{at(4, 1.0)}}};
  };
  expect_on_each_path<Globally<double>>(window(0, 2), updates(-0.0, 0.0),
                                        {"", "", "0ns:-0.0", "1s:0.0", "2s:1.0"});
  expect_on_each_path<Eventually<double>>(window(0, 1), updates(0.0, -0.0),
                                          {"", "0ns:0.0", "1s:1.0", "2s:1.0", "3s:1.0"});
}

TEST(UnaryDelayedTest, StartAfterEndWindows) {
  // G[2, 1]: windows [tau + 2, tau + 1] hold no step; the value is the one held at tau + 2,
  // or the identity when tau + 2 lies beyond what the child has output.
  expect_on_each_path<Globally<double>>(window(2, 1),
                                        {{{at(0, 3.0)}}, {{at(1, 1.0)}}, {{at(4, 7.0)}}},
                                        {"", "0ns:inf", "1s:1.0 2s:7.0 3s:inf"});
}

// ---- the road -------------------------------------------------------------------------------

// The path an operator built over this window, asked for `asked`, starts on.
template <class Op>
Path built_path(TimeInterval interval, Path asked) {
  return Op(interval, scripted<typename Op::Value>().second, asked).path();
}

TEST(UnaryRoadTest, TakenWhereTheModeAndTheWindowHaveOne) {
  struct Case {
    const char* name;
    Path asked;
    TimeInterval interval;
    Path expected;
  };
  const Case cases[] = {
      {"a window", Path::Road, window(0, 2), Path::Road},
      {"a point", Path::Road, window(1, 1), Path::Road},
      {"asked for the caches", Path::Caches, window(0, 2), Path::Caches},
      {"a window that starts after it ends", Path::Road, window(2, 1), Path::Caches},
      // Every window end of a step the road takes stays below the largest tick.
      {"the longest window in the ticks",
       Path::Road,
       {secs(0), Duration::from_nanos(ticks::no_tick - 2)},
       Path::Road},
      {"a window beyond the ticks",
       Path::Road,
       {secs(0), Duration::from_nanos(ticks::no_tick - 1)},
       Path::Caches},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(built_path<Globally<double>>(c.interval, c.asked), c.expected) << c.name;
    EXPECT_EQ((built_path<Eventually<bool, true, false>>(c.interval, c.asked)), c.expected)
        << c.name;
    // RoSI mode and intervals have no road.
    EXPECT_EQ((built_path<Globally<double, false, true>>(c.interval, c.asked)), Path::Caches)
        << c.name;
    EXPECT_EQ(built_path<Eventually<RI>>(c.interval, c.asked), Path::Caches) << c.name;
  }
}

// Delayed and eager mode over truth values and numbers take the road while the child's outputs
// ascend; an operator built for the caches keeps to them. Both must give the same outputs, over
// windows of every shape, several child steps per update, a child horizon behind its outputs,
// and NaN values, and on after a late or repeated step near the newest has handed over.
template <class Op>
class UnaryRoadTest : public ::testing::Test {};

using RoadOperators =
    ::testing::Types<Eventually<bool>, Eventually<double>, Globally<bool>, Globally<double>,
                     Eventually<bool, true, false>, Eventually<double, true, false>,
                     Globally<bool, true, false>, Globally<double, true, false>>;
TYPED_TEST_SUITE(UnaryRoadTest, RoadOperators);

TYPED_TEST(UnaryRoadTest, AgreesWithTheCaches) {
  using Op = TypeParam;
  using T = typename Op::Value;
  testing::RandomOutputs<T> random(20261216);
  auto pick = [&](int n) { return random.pick(n); };
  const std::vector<Duration> bounds = {secs(0), secs(0.5), secs(1), Duration{2, 250'000'001},
                                        secs(3)};
  for (int round = 0; round < 400; ++round) {
    Duration start = bounds[pick(5)];
    Duration end = bounds[pick(5)];
    if (end < start) std::swap(start, end);
    SCOPED_TRACE(round);
    auto [road_script, road_child] = scripted<T>();
    auto [caches_script, caches_child] = scripted<T>();
    Op road({start, end}, std::move(road_child));
    Op caches({start, end}, std::move(caches_child), Path::Caches);
    Duration t = bounds[pick(3)];
    for (int update = 0; update < 60; ++update) {
      // Until then every child step fits the road.
      if (update < 30) {
        ASSERT_EQ(road.path(), Path::Road);
      }
      std::vector<Step<T>> steps;
      for (int n = pick(4); n > 0; --n) {
        steps.push_back(output_step(random.value(), t));
        t = t + random.gap();
      }
      // From here the road hands over.
      if (update >= 30 && round % 2 == 0 && steps.size() >= 2 && pick(3) == 0) {
        random.add_late_or_repeated(steps);
      }
      std::optional<Duration> known;
      if (!steps.empty() && pick(4) == 0) known = saturating_sub(steps.back().timestamp, secs(0.5));
      road_script->next = steps;
      road_script->known = known;
      caches_script->next = steps;
      caches_script->known = known;
      const std::vector<Step<T>> on_road = feed<T>(road, sample("x", 0, 0));
      const std::vector<Step<T>> on_caches = feed<T>(caches, sample("x", 0, 0));
      ASSERT_TRUE(testing::same_steps(on_road, on_caches))
          << "update " << update << ": " << describe(on_road) << " | " << describe(on_caches);
      ASSERT_EQ(road.known_through(), caches.known_through()) << "update " << update;
    }
  }
}

TYPED_TEST(UnaryRoadTest, ResetReturnsToTheRoadAfterAHandOver) {
  using Op = TypeParam;
  using T = typename Op::Value;
  // A step at 1.5 after the one at 2 hands over; the outputs after the reset are the first
  // run's again.
  const std::vector<ChildUpdate<T>> updates = {{{at(0, T{1})}},   {{at(1, T{0})}}, {{at(2, T{1})}},
                                               {{at(1.5, T{0})}}, {{at(3, T{0})}}, {{at(5, T{1})}}};
  auto [script, op] = over_scripted<Op>(window(0, 1));
  const std::vector<std::vector<Step<T>>> first = drive_steps<T>(*op, *script, updates);
  EXPECT_EQ(op->path(), Path::Caches);
  op->reset();
  EXPECT_EQ(op->path(), Path::Road);
  EXPECT_EQ(describe_each(drive_steps<T>(*op, *script, updates)), describe_each(first));
}

TEST(UnaryRoadTest, ALateOrRepeatedChildStepHandsOverToTheCaches) {
  // G[0, 2]: time 0 is out when the step at 2 arrives. Then the child repeats time 2 with a
  // lower value, and later outputs a step at 2.5, before its newest one: the operator goes on
  // with every step it kept, folding each window in full, and outputs again the times the late
  // step touches (0.5, with 2.5 itself), as the caches do.
  expect_on_each_path<Globally<double>>(
      window(0, 2),
      {{{at(0, 3.0)}},
       {{at(1, 1.0)}},
       {{at(2, 4.0)}},
       {{at(2, 0.5)}},
       {{at(3, 5.0)}},
       {{at(2.5, 2.0)}},
       {{at(6, 6.0)}}},
      {"", "", "0ns:1.0", "", "1s:0.5", "500ms:0.5", "2s:0.5 2.5s:2.0 3s:5.0 4s:5.0"});

  // One update whose second step repeats the first one's time: the road takes neither, the
  // caches take both, and the repeated value replaces the first.
  expect_on_each_path<Globally<double>>(
      window(0, 1), {{{at(0, 1.0)}}, {{at(1, 2.0)}}, {{at(2, 3.0), at(2, 0.0)}}, {{at(4, 1.0)}}},
      {"", "0ns:1.0", "1s:0.0", "2s:0.0 3s:0.0"});
}

// ---- eager mode -----------------------------------------------------------------------------

TEST(UnaryEagerTest, DecidesEarlyAndWaitsInOrder) {
  {
    SCOPED_TRACE("F: a true value decides at once, in queue order");
    const std::vector<ChildUpdate<bool>> updates = {
        {{at(0, false)}}, {{at(1, true)}}, {{at(2, false)}}, {{at(8, false)}}};
    expect_on_each_path<Eventually<bool, true, false>>(
        window(0, 5), updates, {"", "0ns:true 1s:true", "", "2s:false 3s:false"});
    for (const Path path : paths_of<Eventually<bool, true, false>>()) {
      auto [s, op] = over_scripted<Eventually<bool, true, false>>(window(0, 5), 0, {}, path);
      drive<bool>(*op, *s, updates);
      EXPECT_EQ(op->known_through(), secs(3)) << path_name(path);
    }
  }
  {
    SCOPED_TRACE("G: false decides; true only for a complete window");
    expect_on_each_path<Globally<bool, true, false>>(
        window(1, 3), {{{at(0, true)}}, {{at(2, false)}}, {{at(6, true)}}},
        {"", "0ns:false 1s:false", "2s:false 3s:false"});
  }
  {
    SCOPED_TRACE("an undecided time holds back a decided later one");
    // The child's horizon 2 leaves time 0's window [1, 3] open while time 1's holds true.
    expect_on_each_path<Eventually<bool, true, false>>(
        window(1, 3), {{{at(0, false)}}, {{at(4, true)}, secs(2)}, {{}}},
        {"", "", "0ns:false 1s:true 3s:true"});
  }
}

TEST(UnaryEagerTest, AShiftedTimeBeforeTheLatestOutputIsNoOutput) {
  // G[0, 1]: the false at 1 decides times 0 and 1 at once. The true at 1.5 makes 0.5 (its time
  // less the window end) a change point of no window any more: the false output at 0 holds
  // there, and nothing is output before the time 1.5 window is complete.
  expect_on_each_path<Globally<bool, true, false>>(
      window(0, 1), {{{at(0, true)}}, {{at(1, false)}}, {{at(1.5, true)}}, {{at(3, true)}}},
      {"", "0ns:false 1s:false", "", "1.5s:true 2s:true"});
}

TEST(UnaryEagerTest, AShiftedTimeBeforeTheLatestOutputIsToldWhileTheChildIsAhead) {
  // As above, but the child vouches only for 0 while it outputs ahead: the operator is known
  // only through 0 (its horizon less the window end), so parents cannot hold the false output
  // at 0 at 0.5. The true at 1.5 makes 0.5 a change point: it is output at once, false (the
  // false at 1 lies in its window), and once only.
  expect_on_each_path<Globally<bool, true, false>>(
      window(0, 1),
      {{{at(0, true)}, secs(0)},
       {{at(1, false)}, secs(0)},
       {{at(1.5, true)}, secs(0)},
       {{at(1.75, true)}, secs(0)}},
      {"", "0ns:false 1s:false", "500ms:false", "750ms:false"});
}

TEST(UnaryEagerTest, AnEarlyStepPastTheHorizonRemovesNothingALateStepNeeds) {
  // G[0, 1.5] over a child that has output everything through 1.5, then a false at 2.4 ahead of
  // its horizon, then the step at 2 it owed. The false at 2.4 must not remove the false at 0.5:
  // the late step at 2 makes time 0.5 be evaluated again, and its window [0.5, 2] ends before
  // 2.4, so only the false at 0.5 decides it. The road hands over at the late step.
  expect_on_each_path<Globally<bool, true, false>>(
      window(0, 1.5),
      {{{at(0, true), at(0.5, false), at(1, true)}, secs(1.5)},
       {{at(2.4, false)}, secs(1.5)},
       {{at(2, true)}, secs(2.4)}},
      {"0ns:false 500ms:false", "900ms:false 1s:false 2.4s:false", "500ms:false 2s:false"});
}

TEST(UnaryEagerTest, KnownThrough) {
  for (const Path path : paths_of<Eventually<bool, true, false>>()) {
    SCOPED_TRACE(path_name(path));
    auto [s, op] = over_scripted<Eventually<bool, true, false>>(window(2, 5), 0, {}, path);
    EXPECT_EQ(op->known_through(), secs(0));
    // The child reports a horizon earlier than the window end: 0.
    s->known = secs(3);
    EXPECT_EQ(op->known_through(), secs(0));
    drive<bool>(*op, *s, {{{at(10, true), at(12, true)}, secs(12)}});
    // The latest output 10 (decided by the true at 12), the child known through its newest
    // output: every later child output comes after it, so the outputs are complete through 10.
    EXPECT_EQ(op->known_through(), secs(10));
    // A child output past the child's horizon: a step may still come before it, but only after
    // the horizon 12, so the times it adds come after 12 - 5 or hold the value output before
    // them: the outputs stay complete through 10.
    drive<bool>(*op, *s, {{{at(14, true)}, secs(12)}});
    EXPECT_EQ(op->known_through(), secs(10));
    // Child outputs past its horizon from the start: the times whose windows reach past the
    // horizon may still change: the latest output 12, but min(12, 12 - 5).
    auto [a, ahead] = over_scripted<Eventually<bool, true, false>>(window(2, 5), 0, {}, path);
    drive<bool>(*ahead, *a, {{{at(10, true), at(14, true)}, secs(12)}});
    EXPECT_EQ(ahead->known_through(), secs(7));
    auto [d, delayed] = over_scripted<Eventually<bool>>(window(2, 5), 0, {}, path);
    d->known = secs(12);
    EXPECT_EQ(delayed->known_through(), std::nullopt);
  }
  // RoSI mode reports the horizon of its inputs: the child's, else its latest output.
  auto [r, rosi] = over_scripted<Eventually<RI, false, true>>(window(2, 5));
  EXPECT_EQ(rosi->known_through(), std::nullopt);
  r->known = secs(12);
  EXPECT_EQ(rosi->known_through(), secs(12));
  r->known = std::nullopt;
  drive<RI>(*rosi, *r, {{{at(3, RI{1, 1}), at(4, RI{1, 2})}}});
  EXPECT_EQ(rosi->known_through(), secs(4));
}

// ---- RoSI mode ------------------------------------------------------------------------------

TEST(UnaryRosiTest, WorkedExample) {
  const std::vector<ChildUpdate<RI>> updates = {
      {{at(0, RI{1, 1})}}, {{at(1, RI{-1, -1})}}, {{at(2, RI{0.5, 0.5})}}};
  {
    auto [s, op] = over_scripted<Eventually<RI, false, true>>(window(0, 2));
    EXPECT_EQ(drive<RI>(*op, *s, updates),
              (std::vector<std::string>{
                  "0ns:RobustnessInterval(1.0, inf)",
                  "0ns:RobustnessInterval(1.0, inf) 1s:RobustnessInterval(-1.0, inf)",
                  "0ns:RobustnessInterval(1.0, 1.0) 1s:RobustnessInterval(0.5, inf) "
                  "2s:RobustnessInterval(0.5, inf)"}));
  }
  {
    auto [s, op] = over_scripted<Globally<RI, false, true>>(window(0, 2));
    EXPECT_EQ(drive<RI>(*op, *s, updates),
              (std::vector<std::string>{
                  "0ns:RobustnessInterval(-inf, 1.0)",
                  "0ns:RobustnessInterval(-inf, -1.0) 1s:RobustnessInterval(-inf, -1.0)",
                  "0ns:RobustnessInterval(-1.0, -1.0) 1s:RobustnessInterval(-inf, -1.0) "
                  "2s:RobustnessInterval(-inf, 0.5)"}));
  }
}

TEST(UnaryRosiTest, StartValueWidenedByTheChildsReach) {
  // G[0, 2]: the exact step at 0 is the last one, so nothing after 0 is complete; the child
  // reports a horizon of 3.5. Time 3 takes the start value held from 2.
  for (const bool wide : {true, false}) {
    const Reach reach = {secs(0), secs(wide ? 1 : 0)};
    auto [s, op] = over_scripted<Globally<RI, false, true>>(window(0, 2), 0, reach);
    const std::vector<std::string> outputs = drive<RI>(*op, *s,
                                                       {{{at(0, RI{4, 4})}},
                                                        {{at(2, RI{1, 2})}},
                                                        {{at(3.5, RI{5, 6})}},
                                                        {{at(5, RI{7, 8})}, secs(3.5)}});
    const std::string& last = outputs.back();
    const std::string expected =
        wide ? "3s:RobustnessInterval(-inf, 6.0)" : "3s:RobustnessInterval(-inf, 2.0)";
    EXPECT_NE(last.find(expected), std::string::npos) << last;
  }
}

TEST(UnaryRosiTest, EmptyWindowsAndOtherValueTypes) {
  {
    SCOPED_TRACE("a window wholly after known_until is undecided for both operators");
    auto [f, fop] = over_scripted<Eventually<RI, false, true>>(window(5, 6));
    EXPECT_EQ(drive<RI>(*fop, *f, {{{at(0, RI{1, 1})}}}),
              (std::vector<std::string>{"0ns:RobustnessInterval(-inf, inf)"}));
    auto [g, gop] = over_scripted<Globally<RI, false, true>>(window(5, 6));
    EXPECT_EQ(drive<RI>(*gop, *g, {{{at(0, RI{1, 1})}}}),
              (std::vector<std::string>{"0ns:RobustnessInterval(-inf, inf)"}));
  }
  {
    SCOPED_TRACE("truth values: G provisional is false, F is v");
    auto [g, gop] = over_scripted<Globally<bool, false, true>>(window(0, 2));
    EXPECT_EQ(drive<bool>(*gop, *g, {{{at(0, true)}}, {{at(2, true)}}}),
              (std::vector<std::string>{"0ns:false", "0ns:true 2s:false"}));
    auto [f, fop] = over_scripted<Eventually<bool, false, true>>(window(0, 2));
    EXPECT_EQ(drive<bool>(*fop, *f, {{{at(0, true)}}, {{at(2, false)}}}),
              (std::vector<std::string>{"0ns:true", "0ns:true 2s:false"}));
  }
  {
    SCOPED_TRACE("floats: provisional v unchanged, empty window the identity");
    auto [f, fop] = over_scripted<Eventually<double, false, true>>(window(1, 2));
    EXPECT_EQ(drive<double>(*fop, *f, {{{at(0, 3.0)}}}), (std::vector<std::string>{"0ns:-inf"}));
  }
}

TEST(UnaryRosiTest, NaNBoundsInTheWidening) {
  // Reach (0, 1), nothing exact yet: a NaN bound stays NaN once both bounds are settled, and
  // becomes the undecided bound while only one is. Time 0 is provisional in both passes of the
  // second update; time 1's start value (3, inf) is narrowed by its own step.
  auto [s, op] = over_scripted<Globally<RI, false, true>>(window(0, 0), 0, {secs(0), secs(1)});
  EXPECT_EQ(drive<RI>(*op, *s, {{{at(0, RI{nan, nan})}}, {{at(1, RI{3, 4})}}}),
            (std::vector<std::string>{"0ns:RobustnessInterval(-inf, inf)",
                                      "0ns:RobustnessInterval(NaN, NaN) "
                                      "0ns:RobustnessInterval(NaN, NaN) "
                                      "1s:RobustnessInterval(3.0, 4.0)"}));
}

// Repairs of cases where the interval would exclude the robustness or stay open for good.
TEST(UnaryRosiTest, FinalOnlyWhenEveryFoldedValueIsExact) {
  // F[0, 1]: the child's exact output at 2 comes while its value at 1 is still open.
  auto [s, op] = over_scripted<Eventually<RI, false, true>>(window(0, 1));
  const std::vector<std::string> outputs =
      drive<RI>(*op, *s,
                {{{at(0, RI{0, 0}), at(1, RI{-1, 3}), at(2, RI{2, 2})}},
                 {{at(1, RI{-1, -1})}},
                 {{at(3, RI{0, 0})}}});
  EXPECT_EQ(outputs[0],
            "0ns:RobustnessInterval(0.0, 3.0) 1s:RobustnessInterval(2.0, 3.0) "
            "2s:RobustnessInterval(2.0, inf)");
  EXPECT_EQ(outputs[1],
            "0ns:RobustnessInterval(0.0, 0.0) 1s:RobustnessInterval(2.0, 2.0) "
            "2s:RobustnessInterval(2.0, inf)");
}

TEST(UnaryRosiTest, NothingCompleteBeforeTheFirstExactOutput) {
  // G[0, 0] at time 0 waits for an exact child value at 0.
  auto [s, op] = over_scripted<Globally<RI, false, true>>(window(0, 0));
  EXPECT_EQ(drive<RI>(*op, *s, {{{at(0, RI{-1, inf})}}, {{at(0, RI{1, 1})}}}),
            (std::vector<std::string>{"0ns:RobustnessInterval(-1.0, inf)",
                                      "0ns:RobustnessInterval(1.0, 1.0)"}));
}

TEST(UnaryRosiTest, FinalTimesStayFinalAfterALateStep) {
  auto [s, op] = over_scripted<Globally<RI, false, true>>(window(0, 1));
  const std::vector<std::string> outputs = drive<RI>(
      *op, *s,
      {{{at(0, RI{-2, -2}), at(1, RI{-2, -2}), at(2, RI{-2, -2})}}, {{at(1.5, RI{-1, -1})}}});
  EXPECT_EQ(outputs[0],
            "0ns:RobustnessInterval(-2.0, -2.0) 1s:RobustnessInterval(-2.0, -2.0) "
            "2s:RobustnessInterval(-inf, -2.0)");
  // A change point at 1.5 output late: time 1 was final and is not evaluated again.
  EXPECT_EQ(outputs[1], "1.5s:RobustnessInterval(-inf, -2.0) 2s:RobustnessInterval(-inf, -2.0)");
}

// ---- structure ------------------------------------------------------------------------------

TEST(UnaryStructureTest, PrintedForm) {
  auto gt = std::make_unique<Atomic<bool>>(Predicate::greater_than(intern("x"), 0.5));
  EXPECT_EQ(Eventually<bool>(window(0, 5), std::move(gt)).to_string(), "F[0, 5](x > 0.5)");
  auto lt = std::make_unique<Atomic<bool>>(Predicate::less_than(intern("x"), 3));
  EXPECT_EQ(Globally<bool>(window(1.5, 2.25), std::move(lt)).to_string(), "G[1.5, 2.25](x < 3)");
}

TEST(UnaryStructureTest, LookaheadAndReach) {
  auto [s, f] = over_scripted<Eventually<bool>>(window(1, 3));
  auto [t, g] = over_scripted<Globally<bool>>(window(1, 3));
  EXPECT_EQ(f->reach(), (Reach{secs(1), secs(3)}));
  EXPECT_EQ(g->reach(), (Reach{secs(3), secs(1)}));
  EXPECT_EQ(f->get_max_lookahead(), secs(3));
  // G[0, 2] over F[1, 3](x > 0).
  auto inner = std::make_unique<Eventually<bool>>(
      window(1, 3), std::make_unique<Atomic<bool>>(Predicate::greater_than(intern("x"), 0)));
  Globally<bool> outer(window(0, 2), std::move(inner));
  EXPECT_EQ(outer.get_max_lookahead(), secs(5));
  EXPECT_EQ(outer.reach(), (Reach{secs(3), secs(3)}));
}

TEST(UnaryStructureTest, OverflowStops) {
  auto [s, child] = scripted<double>();
  s->lookahead = Duration::open_end();
  try {
    Eventually<double> op(window(0, 1), std::move(child));
    FAIL() << "no stop";
  } catch (const Stop& stop) {
    EXPECT_EQ(stop.message, "overflow when adding durations");
  }
  auto [r, op] = over_scripted<Globally<double>>(window(0, 1), 0, {Duration::open_end(), {}});
  try {
    op->reach();
    FAIL() << "no stop";
  } catch (const Stop& stop) {
    EXPECT_EQ(stop.message, "overflow when adding durations");
  }
}

template <class Op>
class UnaryCombinationTest : public ::testing::Test {};

using UnaryCombinations =
    ::testing::Types<Eventually<bool>, Eventually<bool, true, false>, Eventually<bool, false, true>,
                     Eventually<double>, Eventually<double, true, false>,
                     Eventually<double, false, true>, Eventually<RI>, Eventually<RI, true, false>,
                     Eventually<RI, false, true>, Globally<bool>, Globally<bool, true, false>,
                     Globally<bool, false, true>, Globally<double>, Globally<double, true, false>,
                     Globally<double, false, true>, Globally<RI>, Globally<RI, true, false>,
                     Globally<RI, false, true>>;
TYPED_TEST_SUITE(UnaryCombinationTest, UnaryCombinations);

TYPED_TEST(UnaryCombinationTest, ResetCloneAndBoundedCaches) {
  using Op = TypeParam;
  using T = typename Op::Value;
  std::vector<Step<double>> trace;
  for (int i = 0; i < 3000; ++i) trace.push_back(sample("x", (i * 7919 % 13) - 6.0, i * 0.25));
  auto run = [&](StlOperator<T>& op, std::size_t from, std::size_t to) {
    std::vector<std::string> outputs;
    for (std::size_t i = from; i < to; ++i) outputs.push_back(describe(feed<T>(op, trace[i])));
    return outputs;
  };
  std::optional<std::vector<std::string>> on_first_path;
  for (const Path path : paths_of<Op>()) {
    SCOPED_TRACE(path_name(path));
    auto make = [path] {
      return std::make_unique<Op>(
          window(0.5, 2), std::make_unique<Atomic<T>>(Predicate::greater_than(intern("x"), 0)),
          path);
    };
    auto op = make();
    const std::size_t fresh = op->total_size();
    const std::vector<std::string> first = run(*op, 0, trace.size());
    if (on_first_path) {
      EXPECT_EQ(first, *on_first_path);
    }
    on_first_path = first;
    op->reset();
    EXPECT_EQ(op->path(), path);
    EXPECT_GE(op->total_size(), fresh);
    EXPECT_EQ(run(*op, 0, trace.size()), first);

    op->reset();
    run(*op, 0, 1500);
    OperatorPtr<T> copy = op->clone();
    const std::vector<std::string> tail = run(*op, 1500, trace.size());
    EXPECT_EQ(run(*copy, 1500, trace.size()), tail);
    EXPECT_EQ(std::vector<std::string>(first.begin() + 1500, first.end()), tail);

    // Steady state: memory bounded by the window, not by the stream.
    op->reset();
    run(*op, 0, 500);
    const std::size_t warm = op->total_size();
    run(*op, 500, trace.size());
    EXPECT_LE(op->total_size(), warm + 32 * sizeof(Step<T>));
    EXPECT_EQ(make()->total_size(), fresh);

    // The same while every time is decided before its window is complete (eager F over true
    // values, eager G over false ones), and while none is.
    for (const double x : {1.0, -1.0}) {
      SCOPED_TRACE(x);
      op->reset();
      for (int i = 0; i < 500; ++i) feed<T>(*op, sample("x", x, i * 0.25));
      const std::size_t steady = op->total_size();
      for (int i = 500; i < 3000; ++i) feed<T>(*op, sample("x", x, i * 0.25));
      EXPECT_LE(op->total_size(), steady + 32 * sizeof(Step<T>));
    }
  }
}

}  // namespace
}  // namespace korvo
