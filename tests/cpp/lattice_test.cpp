#include "korvo/operators/lattice.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "korvo/text_forms.hpp"

namespace korvo {
namespace {

using RI = RobustnessInterval;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Whether a newer value dominates an older one for the join (the maximum, Eventually) and for
// the meet (the minimum, Globally).
template <class T>
struct DominanceCase {
  T older;
  T newer;
  bool for_join;
  bool for_meet;
};

template <class T>
void expect_dominance(const DominanceCase<T>& c) {
  std::string row;
  write_debug_value(row, c.older);
  row += " then ";
  write_debug_value(row, c.newer);
  EXPECT_EQ(Join<T>::dominates(c.newer, c.older), c.for_join) << "join: " << row;
  EXPECT_EQ(Meet<T>::dominates(c.newer, c.older), c.for_meet) << "meet: " << row;
}

TEST(LatticeDominanceTest, Numbers) {
  const DominanceCase<double> cases[] = {
      {2.0, 2.5, true, false},
      {3.0, 2.5, false, true},
      // Equal values dominate each other.
      {3.0, 3.0, true, true},
      {-inf, inf, true, false},
      {inf, -inf, false, true},
      // A NaN neither dominates nor is dominated.
      {nan, 5.0, false, false},
      {5.0, nan, false, false},
      {nan, nan, false, false},
      // -0 ranks below +0, as in the NaN-ignoring minimum and maximum.
      {0.0, -0.0, false, true},
      {-0.0, 0.0, true, false},
      {-0.0, -0.0, true, true},
      {0.0, 0.0, true, true},
  };
  for (const auto& c : cases) expect_dominance(c);
}

TEST(LatticeDominanceTest, TruthValues) {
  const DominanceCase<bool> cases[] = {
      {false, false, true, true},
      {true, true, true, true},
      {true, false, false, true},
      {false, true, true, false},
  };
  for (const auto& c : cases) expect_dominance(c);
}

TEST(LatticeDominanceTest, IntervalsBoundByBound) {
  const DominanceCase<RI> cases[] = {
      {RI{0, 2}, RI{1, 3}, true, false},
      {RI{3, 5}, RI{1, 3}, false, true},
      {RI{1, 2}, RI{1, 2}, true, true},
      // One bound up, the other down: neither.
      {RI{0, 4}, RI{1, 3}, false, false},
      {RI{0, 5}, RI{1, 3.5}, false, false},
      // A NaN bound stops dominance in both directions.
      {RI{0, nan}, RI{1, 3}, false, false},
      {RI{3, 5}, RI{nan, 3}, false, false},
      // The sign of zero counts in each bound.
      {RI{-0.0, 0.0}, RI{0.0, -0.0}, false, false},
      {RI{-0.0, -0.0}, RI{0.0, 0.0}, true, false},
      {RI{0.0, 0.0}, RI{-0.0, -0.0}, false, true},
  };
  for (const auto& c : cases) expect_dominance(c);
}

}  // namespace
}  // namespace korvo
