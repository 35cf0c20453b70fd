// Robustness values and their lattice.
//
// `RobustnessInterval` is the interval output type; `RobustnessSemantics<T>` is the value lattice
// of the three output types (bool, double, RobustnessInterval): conjunction and disjunction, the
// bottom and top values, negation and the undecided value that stands in for a missing one. The
// float forms ignore a NaN operand and order -0 below +0. `is_exact` and `pins_robustness` say
// when a value has stopped narrowing.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvo {

// A range of robustness, lower bound then upper bound. Infinite bounds mean "not bounded yet".
struct RobustnessInterval {
  double lower = 0.0;
  double upper = 0.0;

  friend constexpr bool operator==(const RobustnessInterval&, const RobustnessInterval&) = default;
};

// Minimum and maximum that ignore a NaN operand and order -0 below +0.
[[gnu::always_inline]] inline double nan_min(double a, double b) {
  if (a != a) return b;  // NaN
  if (b != b) return a;
  if (a < b) return a;
  if (b < a) return b;
  return __builtin_signbit(a) ? a : b;  // equal: prefer -0 over +0
}
[[gnu::always_inline]] inline double nan_max(double a, double b) {
  if (a != a) return b;
  if (b != b) return a;
  if (a > b) return a;
  if (b > a) return b;
  return __builtin_signbit(a) ? b : a;  // equal: prefer +0 over -0
}

// The same for operands known not to be NaN, without the NaN tests.
[[gnu::always_inline]] inline double ordered_min(double a, double b) {
  if (a < b) return a;
  if (b < a) return b;
  return __builtin_signbit(a) ? a : b;
}
[[gnu::always_inline]] inline double ordered_max(double a, double b) {
  if (a > b) return a;
  if (b > a) return b;
  return __builtin_signbit(a) ? b : a;
}

// Both bounds of intervals at once, without branches, for operands without NaN: the bounds the
// Until sweeps meet and join come from the data, so a branch on their order is mispredicted
// about as often as not. The packed minimum and maximum give the second operand where the two
// compare equal, so equal bounds take the OR of their bits for the minimum (-0 where either is
// -0) and the AND for the maximum (+0 where either is +0), the bits ordered_min and ordered_max
// give. (The NaN-ignoring forms stay scalar: over long windows their branches are predicted,
// and there the packed NaN tests cost more than they save.)
#if defined(__SSE2__)
namespace packed_bounds {
[[gnu::always_inline]] inline __m128d load(const RobustnessInterval& v) {
  return _mm_loadu_pd(&v.lower);
}
[[gnu::always_inline]] inline RobustnessInterval store(__m128d v) {
  RobustnessInterval r;
  _mm_storeu_pd(&r.lower, v);
  return r;
}
[[gnu::always_inline]] inline __m128d ordered_min(__m128d x, __m128d y) {
  return _mm_or_pd(_mm_min_pd(x, y), _mm_and_pd(_mm_cmpeq_pd(x, y), _mm_or_pd(x, y)));
}
[[gnu::always_inline]] inline __m128d ordered_max(__m128d x, __m128d y) {
  return _mm_and_pd(_mm_max_pd(x, y), _mm_or_pd(_mm_and_pd(x, y), _mm_cmpneq_pd(x, y)));
}
}  // namespace packed_bounds
#endif

// ordered_min and ordered_max bound by bound, for intervals known to hold no NaN.
[[gnu::always_inline]] inline RobustnessInterval ordered_min(const RobustnessInterval& a,
                                                             const RobustnessInterval& b) {
#if defined(__SSE2__)
  using namespace packed_bounds;
  return store(packed_bounds::ordered_min(load(a), load(b)));
#else
  return {ordered_min(a.lower, b.lower), ordered_min(a.upper, b.upper)};
#endif
}
[[gnu::always_inline]] inline RobustnessInterval ordered_max(const RobustnessInterval& a,
                                                             const RobustnessInterval& b) {
#if defined(__SSE2__)
  using namespace packed_bounds;
  return store(packed_bounds::ordered_max(load(a), load(b)));
#else
  return {ordered_max(a.lower, b.lower), ordered_max(a.upper, b.upper)};
#endif
}

// The value lattice of one output type. `and_`/`or_` combine two values; the identities are the
// values of empty Eventually and Globally windows; `undecided` stands in for a missing value.
template <class T>
struct RobustnessSemantics;

template <>
struct RobustnessSemantics<bool> {
  static constexpr bool and_(bool a, bool b) { return a && b; }
  static constexpr bool or_(bool a, bool b) { return a || b; }
  static constexpr bool negate(bool a) { return !a; }
  static constexpr bool eventually_identity() { return false; }
  static constexpr bool globally_identity() { return true; }
  static constexpr bool undecided() { return false; }
  static constexpr bool is_eventually_identity(bool a) { return !a; }
  static constexpr bool is_globally_identity(bool a) { return a; }
};

template <>
struct RobustnessSemantics<double> {
  static double and_(double a, double b) { return nan_min(a, b); }
  static double or_(double a, double b) { return nan_max(a, b); }
  // Flips the sign bit: NaN stays NaN, 0 and -0 swap.
  static double negate(double a) { return -a; }
  static constexpr double eventually_identity() { return -std::numeric_limits<double>::infinity(); }
  static constexpr double globally_identity() { return std::numeric_limits<double>::infinity(); }
  static constexpr double undecided() { return std::numeric_limits<double>::quiet_NaN(); }
  static constexpr bool is_eventually_identity(double a) { return a == eventually_identity(); }
  static constexpr bool is_globally_identity(double a) { return a == globally_identity(); }
};

template <>
struct RobustnessSemantics<RobustnessInterval> {
  using Interval = RobustnessInterval;
  // Forced inline: a sweep over intervals combines them at every step.
  [[gnu::always_inline]] static Interval and_(Interval a, Interval b) {
    return {nan_min(a.lower, b.lower), nan_min(a.upper, b.upper)};
  }
  [[gnu::always_inline]] static Interval or_(Interval a, Interval b) {
    return {nan_max(a.lower, b.lower), nan_max(a.upper, b.upper)};
  }
  static Interval negate(Interval a) {
    return {RobustnessSemantics<double>::negate(a.upper),
            RobustnessSemantics<double>::negate(a.lower)};
  }
  static constexpr Interval eventually_identity() {
    return {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  }
  static constexpr Interval globally_identity() {
    return {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  }
  static constexpr Interval undecided() {
    return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  }
  static constexpr bool is_eventually_identity(Interval a) { return a == eventually_identity(); }
  static constexpr bool is_globally_identity(Interval a) { return a == globally_identity(); }
};

// Whether a value has stopped narrowing: truth values and numbers always; an interval whose
// bounds are one number, sign of zero included, or with a NaN bound (a NaN sample's interval
// never narrows). [-0, +0] still holds two values of the lattice and narrows to one of them. A
// RoSI time is final only when every child value it combines is exact.
template <class T>
constexpr bool is_exact(const T&) {
  return true;
}
inline bool is_exact(const RobustnessInterval& v) {
  return std::bit_cast<std::uint64_t>(v.lower) == std::bit_cast<std::uint64_t>(v.upper) ||
         v.lower != v.lower || v.upper != v.upper;
}
// Whether an output pins the robustness to one number, so that a parent's horizon of final data
// may move up to it: any truth value or number; an interval only when its bounds are the same
// number, sign of zero included.
template <class T>
constexpr bool pins_robustness(const T&) {
  return true;
}
inline bool pins_robustness(const RobustnessInterval& v) {
  return std::bit_cast<std::uint64_t>(v.lower) == std::bit_cast<std::uint64_t>(v.upper) &&
         v.lower == v.lower;
}

}  // namespace korvo
