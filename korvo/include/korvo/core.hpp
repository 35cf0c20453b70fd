// Time and robustness values shared by every part of the monitor.
//
// `Duration` measures all time (seconds + nanoseconds, the largest value is the open end),
// `RobustnessInterval` is the interval output type, and `RobustnessSemantics<T>` is the value
// lattice of the three output types (bool, double, RobustnessInterval) that every operator
// combines values with. The text forms at the end are the only places numbers and durations
// are turned into text.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvo {

// A non-negative time: whole seconds plus nanoseconds below 1e9, ordered by seconds then
// nanoseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  static constexpr std::uint32_t nanos_per_second = 1'000'000'000;

  static constexpr Duration zero() { return {}; }
  // The largest duration; stands for an unbounded time.
  static constexpr Duration open_end() {
    return {std::numeric_limits<std::uint64_t>::max(), nanos_per_second - 1};
  }
  static constexpr Duration from_nanos(std::uint64_t nanos) {
    return {nanos / nanos_per_second, static_cast<std::uint32_t>(nanos % nanos_per_second)};
  }

  // Exact conversion of float seconds, rounded to the nearest nanosecond (ties to even).
  // Stops for negative values, NaN, infinity and values of 2^64 seconds or more.
  static Duration from_secs_f64(double seconds);
  // seconds as a double plus nanoseconds / 1e9.
  double as_secs_f64() const {
    return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
  }

  constexpr bool is_zero() const { return seconds == 0 && nanoseconds == 0; }
  constexpr bool is_open_end() const { return *this == open_end(); }

  // Spelled out rather than defaulted: every operator compares durations on every sample, and
  // these stay inlined where a defaulted three-way comparison does not. Ordering compares
  // seconds and nanoseconds as one 128-bit number, which takes no branch.
  [[gnu::always_inline]] friend constexpr bool operator==(const Duration& a, const Duration& b) {
    return ((a.seconds ^ b.seconds) | (a.nanoseconds ^ b.nanoseconds)) == 0;
  }
  [[gnu::always_inline]] friend constexpr bool operator<(const Duration& a, const Duration& b) {
    __extension__ using Wide = unsigned __int128;
    return ((Wide{a.seconds} << 64) | a.nanoseconds) < ((Wide{b.seconds} << 64) | b.nanoseconds);
  }
  [[gnu::always_inline]] friend constexpr bool operator>(const Duration& a, const Duration& b) {
    return b < a;
  }
  [[gnu::always_inline]] friend constexpr bool operator<=(const Duration& a, const Duration& b) {
    return !(b < a);
  }
  [[gnu::always_inline]] friend constexpr bool operator>=(const Duration& a, const Duration& b) {
    return !(a < b);
  }
  friend constexpr std::strong_ordering operator<=>(const Duration& a, const Duration& b) {
    if (a.seconds != b.seconds) return a.seconds <=> b.seconds;
    return a.nanoseconds <=> b.nanoseconds;
  }
};

// Stops with "overflow when adding durations"; kept out of line so that `add` stays small.
[[noreturn]] void duration_overflow();

// Checked addition: stops with "overflow when adding durations" when the sum does not fit.
[[gnu::always_inline]] inline Duration add(Duration a, Duration b) {
  std::uint64_t seconds;
  if (__builtin_add_overflow(a.seconds, b.seconds, &seconds)) [[unlikely]]
    duration_overflow();
  std::uint32_t nanos = a.nanoseconds + b.nanoseconds;  // < 2e9, fits
  if (nanos >= Duration::nanos_per_second) {
    nanos -= Duration::nanos_per_second;
    if (__builtin_add_overflow(seconds, std::uint64_t{1}, &seconds)) [[unlikely]] {
      duration_overflow();
    }
  }
  return {seconds, nanos};
}
[[gnu::always_inline]] inline Duration operator+(Duration a, Duration b) { return add(a, b); }

// a - b, or nothing when the difference would be negative.
[[gnu::always_inline]] constexpr std::optional<Duration> checked_sub(Duration a, Duration b) {
  if (a < b) return std::nullopt;
  if (a.nanoseconds >= b.nanoseconds) {
    return Duration{a.seconds - b.seconds, a.nanoseconds - b.nanoseconds};
  }
  return Duration{a.seconds - b.seconds - 1,
                  a.nanoseconds + Duration::nanos_per_second - b.nanoseconds};
}
// a - b, or zero when the difference would be negative.
[[gnu::always_inline]] constexpr Duration saturating_sub(Duration a, Duration b) {
  return checked_sub(a, b).value_or(Duration::zero());
}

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
  static Interval and_(Interval a, Interval b) {
    return {nan_min(a.lower, b.lower), nan_min(a.upper, b.upper)};
  }
  static Interval or_(Interval a, Interval b) {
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
// bounds meet, or with a NaN bound (a NaN sample's interval never narrows). A RoSI time is final
// only when every child value it combines is exact.
template <class T>
constexpr bool is_exact(const T&) {
  return true;
}
inline bool is_exact(const RobustnessInterval& v) {
  return v.lower == v.upper || v.lower != v.lower || v.upper != v.upper;
}
// Whether an output pins the robustness to one number, so that a parent's horizon of final data
// may move up to it: any truth value or number; an interval only when its bounds are equal.
template <class T>
constexpr bool pins_robustness(const T&) {
  return true;
}
inline bool pins_robustness(const RobustnessInterval& v) { return v.lower == v.upper; }

// Text forms. Each appends to `out`.
//
// Plain number: shortest round-trip digits, positional, no exponent, integral values without a
// point (5.0 -> "5", 1e-7 -> "0.0000001").
void write_plain_number(std::string& out, double value);
// Debug number: the same digits with at least one fraction digit, exponent form below 1e-4 or
// from 1e16 on (5.0 -> "5.0", 1e16 -> "1e16", 0.00009 -> "9e-5").
void write_debug_number(std::string& out, double value);
// Debug duration: largest fitting unit, no trailing zeros ("1.5s", "250ms", "3µs", "0ns").
void write_debug_duration(std::string& out, Duration d);
// Debug string: double-quoted, with backslash escapes for quotes, backslashes, control and
// non-printable characters ("\u{hex}" for the latter).
void write_debug_string(std::string& out, std::string_view text);
// Debug character: single-quoted with the same escapes, a single quote escaped instead of a
// double quote ('x', '\'', '\n').
void write_debug_char(std::string& out, char32_t c);

// Debug form of an output value: true/false, a debug number, or "RobustnessInterval(lo, hi)".
void write_debug_value(std::string& out, bool value);
void write_debug_value(std::string& out, double value);
void write_debug_value(std::string& out, RobustnessInterval value);

// Convenience forms returning a new string (not for the per-sample path).
std::string plain_number(double value);
std::string debug_number(double value);
std::string debug_duration(Duration d);

}  // namespace korvo
