// Bit-for-bit equality of output values, for tests: the sign of zero is a bit, and any NaN
// equals any NaN (the operators do not promise which NaN payload comes out).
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
