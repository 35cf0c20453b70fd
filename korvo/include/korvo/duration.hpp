// Time: the `Duration` every timestamp, window bound and horizon is measured in, and the
// `TimeInterval` of a temporal operator.
//
// A duration is whole seconds plus nanoseconds below 1e9; the largest value is the open end, an
// unbounded time. Additions are checked and stop on overflow; subtractions give nothing (or zero,
// in the saturating form) where the difference would be negative.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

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

// A window relative to the evaluated time point; `end` is inclusive.
struct TimeInterval {
  Duration start;
  Duration end;

  friend constexpr bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

}  // namespace korvo
