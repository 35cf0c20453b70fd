// The value lattice as the operators fold over it.
//
// Every operator that combines values folds them one way: a meet (And, Globally, the prefix of
// Until) takes the conjunction, a join (Or, Eventually, Until over its candidates) the
// disjunction. `Fold<T, D>` gives a direction's combination, the value of an empty fold and the
// short-circuit value that decides a fold alone. `Fold::dominates` is the one order in which a
// newer value makes an older one irrelevant to every fold that holds both; it is the order of
// the NaN-ignoring minimum and maximum, -0 below +0 included, so that thinning a window never
// changes what the fold gives. `widen` replaces the bounds of a value that later inputs can
// still move by the undecided ones.
#pragma once

#include <type_traits>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/robustness.hpp"

namespace korvo {

enum class Direction { Meet, Join };

// The bottom and the top of the lattice: false and true, -inf and +inf, and the intervals of
// those.
template <class T>
constexpr bool is_bottom(const T& v) {
  return RobustnessSemantics<T>::is_eventually_identity(v);
}
template <class T>
constexpr bool is_top(const T& v) {
  return RobustnessSemantics<T>::is_globally_identity(v);
}

// Whether a value holds a NaN, which neither dominates nor is dominated.
constexpr bool has_nan(bool) { return false; }
constexpr bool has_nan(double v) { return v != v; }
constexpr bool has_nan(const RobustnessInterval& v) { return has_nan(v.lower) || has_nan(v.upper); }

// The order of the NaN-ignoring minimum and maximum on values that are not NaN: a strictly
// below b, -0 below +0.
constexpr bool ranks_below(bool a, bool b) { return !a && b; }
constexpr bool ranks_below(double a, double b) {
  return a < b || (a == b && __builtin_signbit(a) && !__builtin_signbit(b));
}

template <class T, Direction D>
struct Fold {
  using Semantics = RobustnessSemantics<T>;

  [[gnu::always_inline]] static T combine(const T& a, const T& b) {
    if constexpr (D == Direction::Meet) {
      return Semantics::and_(a, b);
    } else {
      return Semantics::or_(a, b);
    }
  }
  // combine for operands that hold no NaN, as the Until sweeps make sure of theirs: the same
  // result without the NaN tests.
  [[gnu::always_inline]] static T combine_ordered(const T& a, const T& b) {
    constexpr bool meet = D == Direction::Meet;
    if constexpr (std::is_same_v<T, bool>) {
      return meet ? a && b : a || b;
    } else if constexpr (std::is_same_v<T, double>) {
      return meet ? ordered_min(a, b) : ordered_max(a, b);
    } else {
      return meet ? ordered_min(a, b) : ordered_max(a, b);
    }
  }
  // The value of an empty fold: top for a meet, bottom for a join.
  static constexpr T identity() {
    if constexpr (D == Direction::Meet) {
      return Semantics::globally_identity();
    } else {
      return Semantics::eventually_identity();
    }
  }
  // The value that decides the fold alone: bottom for a meet, top for a join.
  static constexpr T short_circuit() {
    if constexpr (D == Direction::Meet) {
      return Semantics::eventually_identity();
    } else {
      return Semantics::globally_identity();
    }
  }
  static constexpr bool is_short_circuit(const T& v) {
    if constexpr (D == Direction::Meet) {
      return is_bottom(v);
    } else {
      return is_top(v);
    }
  }
  // Whether `newer` makes `older` irrelevant to every fold holding both: combining the two
  // gives `newer`, bit for bit, bound by bound for intervals. Equal values dominate; a NaN
  // neither dominates nor is dominated.
  static constexpr bool dominates(const T& newer, const T& older) {
    if constexpr (std::is_same_v<T, RobustnessInterval>) {
      return Fold<double, D>::dominates(newer.lower, older.lower) &&
             Fold<double, D>::dominates(newer.upper, older.upper);
    } else {
      return !has_nan(newer) && !has_nan(older) && outranks(newer, older);
    }
  }
  // The same for truth values and numbers known not to be NaN.
  static constexpr bool outranks(const T& newer, const T& older) {
    if constexpr (D == Direction::Meet) {
      return !ranks_below(older, newer);
    } else {
      return !ranks_below(newer, older);
    }
  }
};

template <class T>
using Meet = Fold<T, Direction::Meet>;
template <class T>
using Join = Fold<T, Direction::Join>;

// A value standing for time s, each bound kept only once the inputs that settle it (s + c0 for
// the lower, s + c1 for the upper of the reach (c0, c1)) are known through `horizon`; a bound
// not settled yet is the undecided one.
template <class T>
T widen(const T& value, Duration s, Reach reach, Duration horizon) {
  using Semantics = RobustnessSemantics<T>;
  const bool lower_settled = s + reach.first <= horizon;
  const bool upper_settled = s + reach.second <= horizon;
  if (lower_settled && upper_settled) return value;
  if (!lower_settled && !upper_settled) return Semantics::undecided();
  if (upper_settled) return Semantics::and_(value, Semantics::undecided());
  return Semantics::or_(value, Semantics::undecided());
}

}  // namespace korvo
