/*
 * Checks Duration::from_secs_f64, which turns a double count of seconds into whole seconds plus
 * nanoseconds rounded to the nearest nanosecond, with ties to even. It also checks Duration's add,
 * subtract, compare and back-to-double operations. Fixed tables pin exact results and the Stop
 * messages for negative, NaN and oversized input. A randomized test compares the conversion
 * against an oracle that rounds the C library's exact decimal printout as text.
 */
#include "korvo/duration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "korvo/stop.hpp"

namespace korvo {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Returns the message of the Stop thrown by the conversion, or an empty string when the conversion
// returns normally.
std::string stop_message(double seconds) {
  try {
    Duration::from_secs_f64(seconds);
  } catch (const Stop& s) {
    return s.message;
  }
  return "";
}

struct ConversionCase {
  double seconds;
  std::uint64_t expect_seconds;
  std::uint32_t expect_nanos;
};

class FromSecsF64 : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(FromSecsF64, ConvertsExactlyToNearestNanosecond) {
  const ConversionCase& c = GetParam();
  const Duration d = Duration::from_secs_f64(c.seconds);
  EXPECT_EQ(d.seconds, c.expect_seconds) << c.seconds;
  EXPECT_EQ(d.nanoseconds, c.expect_nanos) << c.seconds;
}

// For 0.0009765625, the exact product is 976562.5 nanoseconds; the tie goes to the even 976562.
// For 0.0029296875, it is 2929687.5, and the tie goes up to 2929688. The smallest subnormal and
// the smallest normal double both round to zero.
INSTANTIATE_TEST_SUITE_P(
    Table, FromSecsF64,
    ::testing::Values(ConversionCase{0.1, 0, 100'000'000}, ConversionCase{0.3, 0, 300'000'000},
                      ConversionCase{1.5, 1, 500'000'000},
                      // exact halves: ties go to the even nanosecond count
                      ConversionCase{0.0009765625, 0, 976'562},
                      ConversionCase{0.0029296875, 0, 2'929'688},
                      // 5e-10 lies just above half a nanosecond; 1e-10 below it
                      ConversionCase{5e-10, 0, 1}, ConversionCase{1e-10, 0, 0},
                      ConversionCase{0.0, 0, 0}, ConversionCase{-0.0, 0, 0},
                      ConversionCase{std::numeric_limits<double>::denorm_min(), 0, 0},
                      ConversionCase{std::numeric_limits<double>::min(), 0, 0},
                      // 0.9999999995 is just below the half: rounds down; 0.99999999950000005 up
                      // and carries into the seconds
                      ConversionCase{0.9999999999, 1, 0},
                      ConversionCase{18446744073709549568.0, 18446744073709549568ull, 0},
                      ConversionCase{4503599627370495.5, 4503599627370495, 500'000'000},
                      ConversionCase{1e18, 1'000'000'000'000'000'000ull, 0}));

struct FailureCase {
  double seconds;
  const char* message;
};

class FromSecsF64Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FromSecsF64Failure, Stops) {
  EXPECT_EQ(stop_message(GetParam().seconds), GetParam().message);
}

constexpr const char* negative = "cannot convert float seconds to Duration: value is negative";
constexpr const char* too_big =
    "cannot convert float seconds to Duration: value is either too big or NaN";

// The sign is checked before the size. So -inf and the negative subnormal report "negative", even
// though the subnormal's magnitude would round to zero. NaN reports "too big or NaN" whatever its
// sign bit.
INSTANTIATE_TEST_SUITE_P(
    Table, FromSecsF64Failure,
    ::testing::Values(FailureCase{-1e-300, negative}, FailureCase{-1.0, negative},
                      FailureCase{-inf, negative},
                      FailureCase{-std::numeric_limits<double>::denorm_min(), negative},
                      FailureCase{nan, too_big}, FailureCase{-nan, too_big},
                      FailureCase{inf, too_big}, FailureCase{18446744073709551616.0, too_big},
                      FailureCase{1e300, too_big},
                      FailureCase{std::numeric_limits<double>::max(), too_big}));

// Rounds the exact decimal expansion (printed by the C library) to nine fraction digits with
// ties to even: an oracle independent of the binary arithmetic under test.
Duration oracle(double value) {
  // Every finite double has a finite binary expansion, so 1100 fraction digits print it exactly.
  // The buffer leaves room for the integer part and the terminator.
  std::vector<char> buf(1400);
  std::snprintf(buf.data(), buf.size(), "%.1100f", value);
  const std::string text(buf.data());
  const std::size_t point = text.find('.');
  // Keeps the integer digits and the first nine fraction digits as one decimal nanosecond count.
  // For example, 1.5 gives "1500000000".
  std::string digits = text.substr(0, point) + text.substr(point + 1, 9);
  const std::string rest = text.substr(point + 10);
  // A remainder counts as above half if it starts above 5, or if it starts with 5 and any later
  // digit is non-zero. A 5 followed only by zeros is an exact tie.
  const bool above_half =
      rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
  const bool half = rest[0] == '5' && !above_half;
  const bool odd = (digits.back() - '0') % 2 == 1;
  // Up to twenty integer digits plus nine fraction digits can exceed 64 bits, so the count is
  // built in a 128-bit GCC/Clang extension type.
  __extension__ using u128 = unsigned __int128;
  u128 nanos = 0;
  for (char c : digits) nanos = nanos * 10 + static_cast<unsigned>(c - '0');
  if (above_half || (half && odd)) ++nanos;
  return {static_cast<std::uint64_t>(nanos / 1'000'000'000),
          static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

TEST(FromSecsF64, AgreesWithDecimalOracleOnRandomFloats) {
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int> exponent(-40, 63);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  for (int i = 0; i < 20000; ++i) {
    double v = std::ldexp(mantissa(rng), exponent(rng));
    // Multiples of 1/1024 have at most ten decimal fraction digits, so many of them land exactly
    // on half a nanosecond and exercise the tie rule.
    if (i % 4 == 0) v = std::round(v * 1024) / 1024;  // many exact binary fractions: ties
    // Values not below this bound are skipped, because the failure table expects them to stop
    // rather than convert.
    if (!(v < 18446744073709551616.0)) continue;
    const Duration got = Duration::from_secs_f64(v);
    const Duration want = oracle(v);
    ASSERT_EQ(got, want) << std::hexfloat << v;
  }
}

TEST(DurationArithmetic, AddCarriesNanoseconds) {
  // 600 ms + 700 ms = 1.3 s, so one second carries: 1 + 2 + 1 = 4 s, with 300 ms left.
  EXPECT_EQ(Duration(1, 600'000'000) + Duration(2, 700'000'000), Duration(4, 300'000'000));
  EXPECT_EQ(Duration::zero() + Duration(0, 5), Duration(0, 5));
}

TEST(DurationArithmetic, AddStopsOnOverflow) {
  const auto message = [](Duration a, Duration b) -> std::string {
    try {
      add(a, b);
    } catch (const Stop& s) {
      return s.message;
    }
    return "";
  };
  EXPECT_EQ(message(Duration::open_end(), Duration(0, 1)), "overflow when adding durations");
  // The two half-seconds make a whole second, which must carry into a seconds field that is
  // already at its maximum.
  EXPECT_EQ(message(Duration(std::numeric_limits<std::uint64_t>::max(), 500'000'000),
                    Duration(0, 500'000'000)),
            "overflow when adding durations");
  EXPECT_EQ(message(Duration(std::numeric_limits<std::uint64_t>::max(), 0), Duration(1, 0)),
            "overflow when adding durations");
  // Reaching open_end exactly without a carry is allowed, so open_end holds the largest seconds
  // and 999999999 nanoseconds.
  EXPECT_EQ(Duration(std::numeric_limits<std::uint64_t>::max(), 0) + Duration(0, 999'999'999),
            Duration::open_end());
}

TEST(DurationArithmetic, SubtractionIsAbsentBelowZero) {
  // 2 s 100 ns minus 1 s 200 ns borrows a second: 0 s and 1e9 + 100 − 200 = 999999900 ns.
  EXPECT_EQ(checked_sub(Duration(2, 100), Duration(1, 200)), Duration(0, 999'999'900));
  EXPECT_EQ(checked_sub(Duration(1, 0), Duration(1, 0)), Duration::zero());
  // checked_sub gives nullopt for any result below zero, even one nanosecond below, while
  // saturating_sub clamps to zero.
  EXPECT_EQ(checked_sub(Duration(1, 0), Duration(1, 1)), std::nullopt);
  EXPECT_EQ(saturating_sub(Duration(1, 0), Duration(5, 0)), Duration::zero());
}

TEST(DurationArithmetic, OrderAndFloatSeconds) {
  EXPECT_LT(Duration(1, 999'999'999), Duration(2, 0));
  EXPECT_LT(Duration(2, 0), Duration::open_end());
  EXPECT_EQ(Duration(2, 250'000'000).as_secs_f64(), 2.25);
  EXPECT_EQ(Duration(0, 1).as_secs_f64(), 1e-9);
}

}  // namespace
}  // namespace korvo
