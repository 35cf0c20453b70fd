/*
 * Tests the Atomic operator over its bool, double and RobustnessInterval outputs, and the
 * crossing_time helper. Samples are fed one at a time, and the output is compared through
 * describe's "time:value" text. With linear interpolation, a change of truth value between two
 * samples of the watched signal adds a step before the sample's own. When the value becomes true,
 * that step is one nanosecond after the crossing, since the strict comparison still fails at the
 * crossing; when it becomes false, the step is at the crossing. Thresholds taken from variables
 * read the shared map at each sample.
 */
#include "korvo/operators/atomic_operators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "korvo/stop.hpp"
#include "pointwise_test_support.hpp"

namespace korvo {
namespace {

using testing::describe;
using testing::feed;
using testing::sample;
using testing::secs;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// These predicates compare the signal "x" against a constant threshold.
Predicate gt(double c) { return Predicate::greater_than(intern("x"), c); }
Predicate lt(double c) { return Predicate::less_than(intern("x"), c); }

TEST(AtomicTest, ValuesPerOutputType) {
  Variables vars;
  vars.set("lim", 1.0);
  struct Case {
    const char* name;
    Predicate predicate;
    double value;
    bool truth;
    double robustness;
  };
  // Robustness is value minus threshold for greater-than (5 - 2 = 3) and threshold minus value for
  // less-than (2 - 5 = -3). With lim at 1, the variable case gives 5 - 1 = 4. Exactly on the
  // threshold, robustness is 0 but truth is false.
  const Case cases[] = {
      {"gt holds", gt(2), 5.0, true, 3.0},
      {"lt fails", lt(2), 5.0, false, -3.0},
      {"gt on threshold is strict", gt(2), 2.0, false, 0.0},
      {"lt on threshold is strict", lt(2), 2.0, false, 0.0},
      {"gt NaN", gt(2), nan, false, nan},
      {"lt -inf", lt(2), -inf, true, inf},
      {"gt var", Predicate::greater_than_var(intern("x"), intern("lim"), vars), 5.0, true, 4.0},
      {"lt var", Predicate::less_than_var(intern("x"), intern("lim"), vars), 5.0, false, -4.0},
      {"true", Predicate::true_(), -7.0, true, inf},
      {"false", Predicate::false_(), 7.0, false, -inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Atomic<bool> truth(c.predicate);
    Atomic<double> robustness(c.predicate);
    Atomic<RobustnessInterval> interval(c.predicate);
    const auto s = sample("x", c.value, 1.5);
    const auto b = feed<bool>(truth, s);
    const auto d = feed<double>(robustness, s);
    const auto i = feed<RobustnessInterval>(interval, s);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(b[0].value, c.truth);
    // NaN never equals itself, so it is checked with isnan rather than EXPECT_EQ.
    if (std::isnan(c.robustness)) {
      EXPECT_TRUE(std::isnan(d[0].value));
      EXPECT_TRUE(std::isnan(i[0].value.lower) && std::isnan(i[0].value.upper));
    } else {
      EXPECT_EQ(d[0].value, c.robustness);
      // Each interval is degenerate, with both bounds equal to the robustness.
      EXPECT_EQ(i[0].value, (RobustnessInterval{c.robustness, c.robustness}));
    }
    // Each step is named by output_name, carries the sample's time and holds with an open end.
    for (const Step<bool>& step : b) {
      EXPECT_EQ(step.signal, output_name());
      EXPECT_EQ(step.timestamp, secs(1.5));
      EXPECT_TRUE(step.hold_until.is_open_end());
    }
  }
}

TEST(AtomicTest, SignalFilter) {
  Atomic<bool> comparison(gt(0), /*linear=*/true);
  EXPECT_TRUE(feed<bool>(comparison, sample("y", 1.0, 0)).empty());
  // Only the content of the name counts, not the interned storage.
  const std::string x = "x";
  EXPECT_EQ(feed<bool>(comparison, Step<double>{intern(x), -1.0, secs(0)}).size(), 1u);
  // Another signal in between leaves the previous sample of x in place.
  EXPECT_TRUE(feed<bool>(comparison, sample("y", 5.0, 0.5)).empty());
  // Here x goes from -1.0 at 0 s to 1.0 at 1 s, so it crosses 0 halfway, at 0.5 s. The step lands
  // one nanosecond later.
  EXPECT_EQ(describe(feed<bool>(comparison, sample("x", 1.0, 1))), "500.000001ms:true 1s:true");

  // A constant predicate reports itself as non-linear even when linear is asked for, and it
  // answers a sample of any signal.
  Atomic<double> constant(Predicate::true_(), /*linear=*/true);
  EXPECT_FALSE(constant.linear());
  EXPECT_EQ(describe(feed<double>(constant, sample("y", 0, 1))), "1s:inf");
  EXPECT_EQ(describe(feed<double>(constant, sample("z", 0, 1))), "1s:inf");
}

TEST(AtomicTest, SignalIdentifiers) {
  Variables vars;
  // The identifiers hold the compared signal and never the variable; constant predicates have
  // none.
  EXPECT_EQ(Atomic<bool>(gt(1)).get_signal_identifiers(), (SignalSet{intern("x")}));
  EXPECT_EQ(Atomic<bool>(Predicate::less_than_var(intern("s"), intern("v"), vars))
                .get_signal_identifiers(),
            (SignalSet{intern("s")}));
  EXPECT_TRUE(Atomic<bool>(Predicate::false_()).get_signal_identifiers().empty());
}

TEST(AtomicTest, Fmt) {
  Variables vars;
  struct Case {
    Predicate predicate;
    const char* text;
  };
  // Constant thresholds use the plain number form, so 1e21 is written out in full, and variable
  // thresholds are written with '$'.
  const Case cases[] = {
      {gt(2), "x > 2"},
      {lt(0.5), "x < 0.5"},
      {gt(-1.5), "x > -1.5"},
      {lt(1e21), "x < 1000000000000000000000"},
      {Predicate::greater_than_var(intern("x"), intern("lim"), vars), "x > $lim"},
      {Predicate::less_than_var(intern("speed"), intern("max"), vars), "speed < $max"},
      {Predicate::true_(), "True"},
      {Predicate::false_(), "False"},
  };
  for (const Case& c : cases) EXPECT_EQ(Atomic<double>(c.predicate).to_string(), c.text);
}

// Linear interpolation: each row is one sample and the outputs it must give.
struct LinearSample {
  double value;
  Duration at;
  // This is the describe text that feeding this one sample must produce.
  const char* expected;
};
struct LinearCase {
  const char* name;
  Predicate predicate;
  std::vector<LinearSample> samples;
};

TEST(AtomicTest, LinearInterpolation) {
  const Duration ns1 = Duration::from_nanos(1);
  const Duration ns2 = Duration::from_nanos(2);
  // In "rising crossing one nanosecond before the next sample", the values go from 1.0 to 3.0 over
  // 2 ns, so they cross 2 at 1 ns. The step one nanosecond later coincides with the sample at 2
  // ns, so only "2ns:true" appears. In the falling case the crossing stays at 1 ns and is written
  // as its own step.
  const LinearCase cases[] = {
      {"rising, falling, on threshold, leaving it",
       gt(2),
       {{1.0, secs(0), "0ns:false"},
        {3.0, secs(1), "500.000001ms:true 1s:true"},
        {1.0, secs(2), "1.5s:false 2s:false"},
        {2.0, secs(3), "3s:false"},
        {5.0, secs(4), "3.000000001s:true 4s:true"}}},
      {"falling exactly onto the threshold: the crossing is the new sample time",
       gt(2),
       {{2.5, secs(0), "0ns:true"}, {2.0, secs(1), "1s:false"}}},
      {"crossing rounding onto the previous sample time",
       gt(2),
       {{2.0 - 1e-12, secs(0), "0ns:false"}, {3.0, secs(1), "1s:true"}}},
      {"crossing rounding onto the next sample time",
       gt(2),
       {{3.0, secs(0), "0ns:true"}, {1.0, ns1, "1ns:false"}}},
      {"rising crossing one nanosecond before the next sample",
       gt(2),
       {{1.0, secs(0), "0ns:false"}, {3.0, ns2, "2ns:true"}}},
      {"falling crossing one nanosecond before the next sample is kept",
       gt(2),
       {{3.0, secs(0), "0ns:true"}, {1.0, ns2, "1ns:false 2ns:false"}}},
      {"less-than, rising and falling",
       lt(0),
       {{1.0, secs(0), "0ns:false"},
        {-3.0, secs(4), "1.000000001s:true 4s:true"},
        {1.0, secs(8), "7s:false 8s:false"}}},
      {"NaN after a true sample",
       lt(2),
       {{1.0, secs(0), "0ns:true"}, {nan, secs(1), "1s:false"}, {1.0, secs(2), "2s:true"}}},
      {"infinite values",
       gt(2),
       {{1.0, secs(0), "0ns:false"},
        {inf, secs(1), "1s:true"},
        {1.0, secs(2), "2s:false"},
        {-inf, secs(3), "3s:false"},
        {3.0, secs(4), "4s:true"}}},
      {"on threshold, then failing: no extra step",
       gt(2),
       {{2.0, secs(0), "0ns:false"}, {1.0, secs(1), "1s:false"}}},
      {"on threshold, then holding one nanosecond later",
       gt(2),
       {{2.0, secs(0), "0ns:false"}, {3.0, ns1, "1ns:true"}}},
      {"on threshold of a less-than predicate, then holding",
       lt(2),
       {{2.0, secs(1), "1s:false"}, {1.0, secs(3), "1.000000001s:true 3s:true"}}},
      {"no change of truth value, no crossing",
       gt(2),
       {{3.0, secs(0), "0ns:true"}, {10.0, secs(1), "1s:true"}}},
  };
  for (const LinearCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh operator, so the previous sample carries over only between the rows
    // of one case.
    Atomic<bool> op(c.predicate, /*linear=*/true);
    for (const LinearSample& s : c.samples) {
      const Step<double> in{intern("x"), s.value, s.at};
      EXPECT_EQ(describe(feed<bool>(op, in)), s.expected);
    }
  }
}

TEST(AtomicTest, LinearCrossingCarriesTheNewValueInEveryType) {
  Atomic<double> robustness(gt(2), /*linear=*/true);
  feed<double>(robustness, sample("x", 1.0, 0));
  // The crossing step carries the new sample's robustness, 3 - 2 = 1.0, and not an interpolated
  // value.
  EXPECT_EQ(describe(feed<double>(robustness, sample("x", 3.0, 1))), "500.000001ms:1.0 1s:1.0");
}

TEST(AtomicTest, LinearReadsTheVariableInForceNow) {
  Variables vars;
  vars.set("lim", 2.0);
  Atomic<bool> op(Predicate::greater_than_var(intern("x"), intern("lim"), vars), true);
  EXPECT_EQ(describe(feed<bool>(op, sample("x", 1.0, 0))), "0ns:false");
  // Against the new threshold 0.5 the previous sample holds too: no change, no crossing.
  vars.set("lim", 0.5);
  EXPECT_EQ(describe(feed<bool>(op, sample("x", 1.0, 1))), "1s:true");
  // Crossing of the new threshold 3 between 1.0 at 1 s and 5.0 at 2 s.
  vars.set("lim", 3.0);
  // Going from 1.0 to 5.0, the value meets 3 at (3 - 1) / (5 - 1) = 0.5 of the second from 1 s to
  // 2 s. That gives 1.5 s, plus one nanosecond.
  EXPECT_EQ(describe(feed<bool>(op, sample("x", 5.0, 2))), "1.500000001s:true 2s:true");
}

TEST(AtomicTest, MissingVariableStopsBeforeAnyChange) {
  Variables vars;
  vars.set("lim", 2.0);
  Atomic<bool> op(Predicate::greater_than_var(intern("x"), intern("lim"), vars), true);
  feed<bool>(op, sample("x", 1.0, 0));
  vars.remove("lim");
  try {
    feed<bool>(op, sample("x", 3.0, 1));
    FAIL() << "expected a stop";
  } catch (const Stop& s) {
    // The stop names the missing variable.
    EXPECT_EQ(s.message, "Variable 'lim' not found in context");
  }
  // Samples of other signals never read the variable.
  EXPECT_TRUE(feed<bool>(op, sample("y", 3.0, 1.5)).empty());
  vars.set("lim", 2.0);
  // The interpolation still starts from 1.0 at 0 s: the stopped sample left no trace.
  EXPECT_EQ(describe(feed<bool>(op, sample("x", 3.0, 2))), "1.000000001s:true 2s:true");

  // A non-linear operator also stops while its variable is missing and works once the variable is
  // set: 4 - 3 = 1.0.
  Atomic<double> plain(Predicate::less_than_var(intern("x"), intern("other"), vars));
  EXPECT_THROW(feed<double>(plain, sample("x", 3.0, 1)), Stop);
  vars.set("other", 4.0);
  EXPECT_EQ(describe(feed<double>(plain, sample("x", 3.0, 1))), "1s:1.0");
}

TEST(AtomicTest, ResetForgetsThePreviousSample) {
  Atomic<bool> op(gt(2), true);
  feed<bool>(op, sample("x", 1.0, 0));
  feed<bool>(op, sample("x", 2.0, 1));  // on the threshold
  op.reset();
  // Neither a crossing from 2.0 nor the on-threshold rule applies to the first sample after.
  EXPECT_EQ(describe(feed<bool>(op, sample("x", 3.0, 2))), "2s:true");
  // From 3.0 at 2 s to 1.0 at 4 s, the value meets 2 at 3 s, and the falling crossing is written
  // at that time.
  EXPECT_EQ(describe(feed<bool>(op, sample("x", 1.0, 4))), "3s:false 4s:false");
  // A change of truth value across a reset is no crossing either.
  op.reset();
  EXPECT_EQ(describe(feed<bool>(op, sample("x", 3.0, 5))), "5s:true");
}

TEST(AtomicTest, CloneEvolvesIndependently) {
  Variables vars;
  vars.set("lim", 2.0);
  Atomic<bool> op(Predicate::greater_than_var(intern("x"), intern("lim"), vars), true);
  feed<bool>(op, sample("x", 1.0, 0));
  OperatorPtr<bool> copy = op.clone();
  // The copy keeps the predicate's variable form.
  EXPECT_EQ(copy->to_string(), "x > $lim");
  // The copy carries the previous sample...
  EXPECT_EQ(describe(feed<bool>(*copy, sample("x", 3.0, 1))), "500.000001ms:true 1s:true");
  // ...but advancing it leaves the original where it was.
  EXPECT_EQ(describe(feed<bool>(op, sample("x", 5.0, 2))), "500.000001ms:true 2s:true");
  // Both read the one shared map.
  vars.set("lim", 10.0);
  // Against lim 10, both the copy's previous 3.0 and the new 3.0 are false, so there is no change
  // and no crossing.
  EXPECT_EQ(describe(feed<bool>(*copy, sample("x", 3.0, 3))), "3s:false");
}

TEST(AtomicTest, InterfaceConstants) {
  Atomic<RobustnessInterval> op(gt(1), true);
  // An atomic operator looks no further than the current sample: it has zero lookahead, zero reach
  // and nothing known beyond. Its size is the object's own size.
  EXPECT_EQ(op.get_max_lookahead(), Duration::zero());
  EXPECT_EQ(op.reach(), (Reach{Duration::zero(), Duration::zero()}));
  EXPECT_FALSE(op.known_through().has_value());
  EXPECT_EQ(op.total_size(), sizeof(Atomic<RobustnessInterval>));
}

TEST(CrossingTimeTest, Table) {
  using atomic_operators::crossing_time;
  struct Case {
    const char* name;
    Duration ta, tb;
    double va, vb, threshold;
    std::optional<Duration> expected;
  };
  // The crossing is where the line from (ta, va) to (tb, vb) meets the threshold. In "quarter", 1
  // lies a quarter of the way from 0 to 4, and a quarter of 10 s to 14 s is 11 s. A reversed span,
  // a flat line, a threshold outside the values or a NaN yield no crossing.
  const Case cases[] = {
      {"midway", secs(0), secs(1), 1, 3, 2, secs(0.5)},
      {"quarter", secs(10), secs(14), 0, 4, 1, secs(11)},
      {"end before start", secs(2), secs(1), 1, 3, 2, std::nullopt},
      {"flat line", secs(0), secs(1), 2, 2, 2, std::nullopt},
      {"threshold beyond the segment clamps to the end", secs(0), secs(1), 1, 3, 7, std::nullopt},
      {"threshold before the segment clamps to the start", secs(0), secs(1), 1, 3, -7,
       std::nullopt},
      {"NaN", secs(0), secs(1), nan, 3, 2, std::nullopt},
      {"huge span", Duration::zero(), Duration::open_end(), 0, 4, 1,
       Duration{4611686018427387904, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crossing_time(c.ta, c.tb, c.va, c.vb, c.threshold), c.expected);
  }
}

}  // namespace
}  // namespace korvo
