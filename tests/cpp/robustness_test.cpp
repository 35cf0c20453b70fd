/*
 * Tests RobustnessSemantics over double, RobustnessInterval and bool. It checks and_ and or_ as a
 * lattice minimum and maximum, negate, the identities of globally and eventually, the undecided
 * value, and the exactness checks is_exact and pins_robustness. Double and interval results are
 * compared bit for bit with testing::same_value and the oracles lattice_min and lattice_max, so
 * the sign of zero counts and a NaN operand is ignored by both operators.
 */
#include "korvo/robustness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "same_value.hpp"

namespace korvo {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One row per operand pair: the expected and_ result in min and the expected or_ result in max.
struct LatticeCase {
  double a, b, min, max;
};

TEST(RobustnessSemantics, FloatMinMaxIgnoreNanAndOrderSignedZeros) {
  const LatticeCase cases[] = {
      {2.0, nan, 2.0, 2.0},   {nan, 2.0, 2.0, 2.0},   {nan, nan, nan, nan},
      {0.0, -0.0, -0.0, 0.0}, {-0.0, 0.0, -0.0, 0.0}, {-inf, 3.0, -inf, 3.0},
      {1.0, 2.0, 1.0, 2.0},   {inf, nan, inf, inf},   {-0.0, -0.0, -0.0, -0.0},
  };
  using S = RobustnessSemantics<double>;
  for (const LatticeCase& c : cases) {
    // With one NaN operand the other operand wins, and only two NaNs give NaN.
    EXPECT_TRUE(testing::same_value(S::and_(c.a, c.b), c.min)) << c.a << " and " << c.b;
    EXPECT_TRUE(testing::same_value(S::or_(c.a, c.b), c.max)) << c.a << " or " << c.b;
  }
  // Negation flips the sign of zero and keeps NaN as NaN.
  EXPECT_TRUE(testing::same_value(S::negate(0.0), -0.0));
  EXPECT_TRUE(testing::same_value(S::negate(-0.0), 0.0));
  EXPECT_TRUE(std::isnan(S::negate(nan)));
  EXPECT_TRUE(testing::same_value(S::and_(S::globally_identity(), 4.0), 4.0));
  EXPECT_TRUE(testing::same_value(S::or_(S::eventually_identity(), 4.0), 4.0));
  // For double, undecided leaves the other operand of and_ unchanged, just as the globally
  // identity does.
  EXPECT_TRUE(testing::same_value(S::and_(S::undecided(), 4.0), 4.0));
}

TEST(RobustnessSemantics, IntervalsCombineBoundByBound) {
  using S = RobustnessSemantics<RobustnessInterval>;
  EXPECT_EQ(S::and_({1, 5}, {2, 3}), (RobustnessInterval{1, 3}));
  EXPECT_EQ(S::or_({1, 5}, {2, 3}), (RobustnessInterval{2, 5}));
  EXPECT_EQ(S::negate({1, 5}), (RobustnessInterval{-5, -1}));
  // Bound by bound, these results make undecided act as [−inf, +inf]: min(−inf, 1) is −inf for the
  // lower bound, and max(+inf, 2) is +inf for the upper.
  EXPECT_EQ(S::and_(S::undecided(), {1, 2}), (RobustnessInterval{-inf, 2}));
  EXPECT_EQ(S::or_(S::undecided(), {1, 2}), (RobustnessInterval{1, inf}));
  EXPECT_EQ(S::and_(S::globally_identity(), {1, 2}), (RobustnessInterval{1, 2}));
  EXPECT_EQ(S::or_(S::eventually_identity(), {1, 2}), (RobustnessInterval{1, 2}));
  // NaN bounds are ignored per bound: the lower is min(NaN, 2) = 2 and the upper is min(1, NaN) =
  // 1, giving 2 above 1.
  const RobustnessInterval with_nan = S::and_({nan, 1}, {2, nan});
  EXPECT_EQ(with_nan.lower, 2.0);
  EXPECT_EQ(with_nan.upper, 1.0);
}

// Intervals combine bound by bound, the forms without NaN tests both bounds at once: every pair
// of bounds from a table of zeros of either sign, infinities, subnormals, equal and unequal
// numbers and NaN, in either bound, gives the oracle's bound bit for bit (of two NaN operands,
// some NaN).
TEST(RobustnessSemantics, IntervalBoundsCombineLikeTheirNumbers) {
  // The table holds both NaN signs, both zeros, the infinities and the smallest subnormals of each
  // sign.
  const double bounds[] = {nan,  -nan, -inf,     -2.5, -1.0, -4.9e-324,
                           -0.0, 0.0,  4.9e-324, 1.0,  2.5,  inf};
  using S = RobustnessSemantics<RobustnessInterval>;
  // Any NaN matches an expected NaN; every other value must match bit for bit.
  const auto exact = [](double got, double want) {
    return std::isnan(want) ? std::isnan(got) : std::memcmp(&got, &want, sizeof got) == 0;
  };
  for (const double al : bounds) {
    for (const double bl : bounds) {
      // Each upper bound pairs with its own lower bound and with fixed values, including −0
      // against +0 across the two operands.
      for (const double au : {al, 1.0, -0.0, nan}) {
        for (const double bu : {bl, 1.0, 0.0, nan}) {
          const RobustnessInterval a{al, au};
          const RobustnessInterval b{bl, bu};
          const RobustnessInterval meet = S::and_(a, b);
          const RobustnessInterval join = S::or_(a, b);
          EXPECT_TRUE(exact(meet.lower, testing::lattice_min(al, bl)) &&
                      exact(meet.upper, testing::lattice_min(au, bu)))
              << "[" << al << ", " << au << "] and [" << bl << ", " << bu << "]";
          EXPECT_TRUE(exact(join.lower, testing::lattice_max(al, bl)) &&
                      exact(join.upper, testing::lattice_max(au, bu)))
              << "[" << al << ", " << au << "] or [" << bl << ", " << bu << "]";
          // ordered_min and ordered_max are compared only on NaN-free intervals.
          if (std::isnan(al) || std::isnan(bl) || std::isnan(au) || std::isnan(bu)) continue;
          EXPECT_TRUE(testing::same_value(ordered_min(a, b), meet));
          EXPECT_TRUE(testing::same_value(ordered_max(a, b), join));
        }
      }
    }
  }
}

// For bool, eventually's identity and undecided are false and globally's identity is true.
TEST(RobustnessSemantics, TruthValues) {
  using S = RobustnessSemantics<bool>;
  EXPECT_FALSE(S::eventually_identity());
  EXPECT_TRUE(S::globally_identity());
  EXPECT_FALSE(S::undecided());
  EXPECT_TRUE(S::and_(S::globally_identity(), true));
  EXPECT_FALSE(S::or_(S::eventually_identity(), false));
  EXPECT_TRUE(S::is_eventually_identity(false));
}

TEST(RobustnessSemantics, ExactIntervalsAreOneValueOfTheLattice) {
  struct Case {
    RobustnessInterval v;
    bool exact;
  };
  // Per this table, bounds of opposite zero signs are not exact in either order, and a NaN lower
  // bound with an upper of 1 counts as exact.
  const Case cases[] = {
      {{1, 1}, true},       {{-0.0, -0.0}, true}, {{0.0, 0.0}, true}, {{-0.0, 0.0}, false},
      {{0.0, -0.0}, false}, {{1, 2}, false},      {{nan, 1}, true},   {{-inf, -inf}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_exact(c.v), c.exact) << c.v.lower << ", " << c.v.upper;
    // pins_robustness is checked only when the lower bound is a number, and then it agrees with
    // is_exact.
    if (!std::isnan(c.v.lower)) {
      EXPECT_EQ(pins_robustness(c.v), c.exact);
    }
  }
}

}  // namespace
}  // namespace korvo
