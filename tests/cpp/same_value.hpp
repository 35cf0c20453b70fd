// Bit-for-bit equality of output values, for tests: the sign of zero is a bit, and any NaN
// equals any NaN (the operators do not promise which NaN payload comes out). Also the order of
// the value lattice written out afresh for the test oracles: -0 below +0, a NaN operand ignored
// by the minimum and maximum.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "korvo/robustness.hpp"
#include "korvo/step.hpp"

namespace korvo::testing {

inline bool same_value(bool a, bool b) { return a == b; }
inline bool same_value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool same_value(const RobustnessInterval& a, const RobustnessInterval& b) {
  return same_value(a.lower, b.lower) && same_value(a.upper, b.upper);
}

// Whether a is below or equal to b in the lattice order, -0 below +0; false when either is NaN.
inline bool ranks_at_most(double a, double b) {
  return a < b || (a == b && (std::signbit(a) || !std::signbit(b)));
}

// The lattice minimum and maximum: a NaN operand is ignored, and of two zeros the minimum is -0
// and the maximum +0.
inline double lattice_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return ranks_at_most(a, b) ? a : b;
}
inline double lattice_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return ranks_at_most(a, b) ? b : a;
}

// Whether the interval holds v in the lattice order, so that [+0, 1] does not hold -0; false
// when v or a bound is NaN.
inline bool holds_in_order(const RobustnessInterval& i, double v) {
  return ranks_at_most(i.lower, v) && ranks_at_most(v, i.upper);
}

// The same signal, time, hold and value, the value bit for bit.
template <class T>
bool same_step(const Step<T>& a, const Step<T>& b) {
  return a.signal == b.signal && a.timestamp == b.timestamp && a.hold_until == b.hold_until &&
         same_value(a.value, b.value);
}

template <class T>
bool same_steps(const std::vector<Step<T>>& a, const std::vector<Step<T>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_step(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace korvo::testing
