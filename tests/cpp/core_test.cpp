/*
 * Checks the korvo core helpers against fixed tables and independent oracles. The helpers covered
 * are float-second to Duration conversion, Duration arithmetic, the min/max robustness semantics
 * for doubles, intervals and bools, number printing, and debug formatting of durations, strings,
 * chars and values. Failures surface as thrown Stop objects, whose message text is caught and
 * compared. Conversion is checked against exact decimal rounding, and number printing against
 * strtod round trips over random bit patterns.
 */
#include "korvo/core.hpp"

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

// Returns the message of the Stop thrown by the conversion, or an empty string if no Stop is
// thrown. Every expected message is non-empty, so a conversion that wrongly succeeds fails the
// comparison.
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

class FromSecsF64 : public testing::TestWithParam<ConversionCase> {};

// Streams the input seconds into each assertion so a failing row names its value.
TEST_P(FromSecsF64, ConvertsExactlyToNearestNanosecond) {
  const ConversionCase& c = GetParam();
  const Duration d = Duration::from_secs_f64(c.seconds);
  EXPECT_EQ(d.seconds, c.expect_seconds) << c.seconds;
  EXPECT_EQ(d.nanoseconds, c.expect_nanos) << c.seconds;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromSecsF64,
    testing::Values(ConversionCase{0.1, 0, 100'000'000}, ConversionCase{0.3, 0, 300'000'000},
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

class FromSecsF64Failure : public testing::TestWithParam<FailureCase> {};

// Compares the Stop message for each input with the expected text.
TEST_P(FromSecsF64Failure, Stops) {
  EXPECT_EQ(stop_message(GetParam().seconds), GetParam().message);
}

constexpr const char* negative = "cannot convert float seconds to Duration: value is negative";
constexpr const char* too_big =
    "cannot convert float seconds to Duration: value is either too big or NaN";

// Any value below zero, even −denorm_min, reports negative, while −0.0 converts to zero in the
// table above. NaN of either sign reports the too-big message, as does exactly 2^64.
INSTANTIATE_TEST_SUITE_P(
    Table, FromSecsF64Failure,
    testing::Values(FailureCase{-1e-300, negative}, FailureCase{-1.0, negative},
                    FailureCase{-inf, negative},
                    FailureCase{-std::numeric_limits<double>::denorm_min(), negative},
                    FailureCase{nan, too_big}, FailureCase{-nan, too_big},
                    FailureCase{inf, too_big}, FailureCase{18446744073709551616.0, too_big},
                    FailureCase{1e300, too_big},
                    FailureCase{std::numeric_limits<double>::max(), too_big}));

// Rounds the exact decimal expansion (printed by the C library) to nine fraction digits with
// ties to even: an oracle independent of the binary arithmetic under test.
Duration oracle(double value) {
  // %.1100f prints the exact decimal expansion, because a double's binary fraction terminates
  // within 1074 decimal digits. The test only passes values below 2^64, so the integer part has at
  // most 20 digits and fits the buffer.
  std::vector<char> buf(1400);
  std::snprintf(buf.data(), buf.size(), "%.1100f", value);
  const std::string text(buf.data());
  const std::size_t point = text.find('.');
  // Joins the integer part with the first nine fraction digits into a count of nanoseconds, e.g.
  // 1.5 gives "1" + "500000000".
  std::string digits = text.substr(0, point) + text.substr(point + 1, 9);
  // Holds the fraction digits from the tenth onward, which decide the rounding.
  const std::string rest = text.substr(point + 10);
  // The value lies above the half when the tenth digit exceeds 5, or is 5 with any nonzero digit
  // after it.
  const bool above_half =
      rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
  const bool half = rest[0] == '5' && !above_half;
  const bool odd = (digits.back() - '0') % 2 == 1;
  // A 128-bit count is needed because values near 2^64 seconds times 1e9 overflow 64 bits;
  // __extension__ silences pedantic warnings about this compiler extension type.
  __extension__ using u128 = unsigned __int128;
  u128 nanos = 0;
  for (char c : digits) nanos = nanos * 10 + static_cast<unsigned>(c - '0');
  // Rounds half to even: an exact tie only rounds up when the last kept digit is odd.
  if (above_half || (half && odd)) ++nanos;
  return {static_cast<std::uint64_t>(nanos / 1'000'000'000),
          static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

TEST(FromSecsF64, AgreesWithDecimalOracleOnRandomFloats) {
  std::mt19937_64 rng(12345);
  // Exponents from −40 to 63 with mantissas in [1, 2) span roughly 1e-12 up to 2^64, so values
  // both below and above the nanosecond scale are drawn.
  std::uniform_int_distribution<int> exponent(-40, 63);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  for (int i = 0; i < 20000; ++i) {
    double v = std::ldexp(mantissa(rng), exponent(rng));
    // Rounding to a multiple of 1/1024 makes exact binary fractions, whose nanosecond value often
    // ends in exactly .5, exercising the tie rule.
    if (i % 4 == 0) v = std::round(v * 1024) / 1024;  // many exact binary fractions: ties
    // Skips values of 2^64 or more, which fail conversion; the negated comparison would also skip
    // NaN.
    if (!(v < 18446744073709551616.0)) continue;
    const Duration got = Duration::from_secs_f64(v);
    const Duration want = oracle(v);
    // hexfloat prints the failing input bit-exactly.
    ASSERT_EQ(got, want) << std::hexfloat << v;
  }
}

TEST(DurationArithmetic, AddCarriesNanoseconds) {
  // 0.6 s + 0.7 s gives 1.3 s, so one second carries: 1+2+1 = 4 s and 300 ms.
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
  // open_end is the largest Duration (max seconds, 999999999 ns), so adding one nanosecond
  // overflows.
  EXPECT_EQ(message(Duration::open_end(), Duration(0, 1)), "overflow when adding durations");
  // Nanoseconds summing to exactly 1e9 carry a second into an already maximal seconds field.
  EXPECT_EQ(message(Duration(std::numeric_limits<std::uint64_t>::max(), 500'000'000),
                    Duration(0, 500'000'000)),
            "overflow when adding durations");
  EXPECT_EQ(message(Duration(std::numeric_limits<std::uint64_t>::max(), 0), Duration(1, 0)),
            "overflow when adding durations");
  // The largest sum that does not overflow lands exactly on open_end.
  EXPECT_EQ(Duration(std::numeric_limits<std::uint64_t>::max(), 0) + Duration(0, 999'999'999),
            Duration::open_end());
}

TEST(DurationArithmetic, SubtractionIsAbsentBelowZero) {
  // Borrowing a second: 2.000000100 − 1.000000200 = 0.999999900. checked_sub returns nullopt when
  // the result would be negative, while saturating_sub clamps to zero.
  EXPECT_EQ(checked_sub(Duration(2, 100), Duration(1, 200)), Duration(0, 999'999'900));
  EXPECT_EQ(checked_sub(Duration(1, 0), Duration(1, 0)), Duration::zero());
  EXPECT_EQ(checked_sub(Duration(1, 0), Duration(1, 1)), std::nullopt);
  EXPECT_EQ(saturating_sub(Duration(1, 0), Duration(5, 0)), Duration::zero());
}

TEST(DurationArithmetic, OrderAndFloatSeconds) {
  EXPECT_LT(Duration(1, 999'999'999), Duration(2, 0));
  EXPECT_LT(Duration(2, 0), Duration::open_end());
  EXPECT_EQ(Duration(2, 250'000'000).as_secs_f64(), 2.25);
  EXPECT_EQ(Duration(0, 1).as_secs_f64(), 1e-9);
}

// Compares doubles bit for bit so that -0 and NaN are checked exactly.
bool same(double a, double b) {
  // memcmp tells −0 from +0; any two NaNs count as equal whatever their sign or payload.
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

struct LatticeCase {
  double a, b, min, max;
};

// and_ acts as min and or_ as max; a NaN operand is ignored in favour of the other, and −0 is
// ordered below +0 whichever side it is on.
TEST(RobustnessSemantics, FloatMinMaxIgnoreNanAndOrderSignedZeros) {
  const LatticeCase cases[] = {
      {2.0, nan, 2.0, 2.0},   {nan, 2.0, 2.0, 2.0},   {nan, nan, nan, nan},
      {0.0, -0.0, -0.0, 0.0}, {-0.0, 0.0, -0.0, 0.0}, {-inf, 3.0, -inf, 3.0},
      {1.0, 2.0, 1.0, 2.0},   {inf, nan, inf, inf},   {-0.0, -0.0, -0.0, -0.0},
  };
  using S = RobustnessSemantics<double>;
  for (const LatticeCase& c : cases) {
    EXPECT_TRUE(same(S::and_(c.a, c.b), c.min)) << c.a << " and " << c.b;
    EXPECT_TRUE(same(S::or_(c.a, c.b), c.max)) << c.a << " or " << c.b;
  }
  EXPECT_TRUE(same(S::negate(0.0), -0.0));
  EXPECT_TRUE(same(S::negate(-0.0), 0.0));
  EXPECT_TRUE(std::isnan(S::negate(nan)));
  EXPECT_TRUE(same(S::and_(S::globally_identity(), 4.0), 4.0));
  EXPECT_TRUE(same(S::or_(S::eventually_identity(), 4.0), 4.0));
  EXPECT_TRUE(same(S::and_(S::undecided(), 4.0), 4.0));
}

// and_ takes the minimum of each bound and or_ the maximum; negate flips signs and swaps the
// bounds. The undecided results match an interval of (−inf, inf).
TEST(RobustnessSemantics, IntervalsCombineBoundByBound) {
  using S = RobustnessSemantics<RobustnessInterval>;
  EXPECT_EQ(S::and_({1, 5}, {2, 3}), (RobustnessInterval{1, 3}));
  EXPECT_EQ(S::or_({1, 5}, {2, 3}), (RobustnessInterval{2, 5}));
  EXPECT_EQ(S::negate({1, 5}), (RobustnessInterval{-5, -1}));
  EXPECT_EQ(S::and_(S::undecided(), {1, 2}), (RobustnessInterval{-inf, 2}));
  EXPECT_EQ(S::or_(S::undecided(), {1, 2}), (RobustnessInterval{1, inf}));
  EXPECT_EQ(S::and_(S::globally_identity(), {1, 2}), (RobustnessInterval{1, 2}));
  EXPECT_EQ(S::or_(S::eventually_identity(), {1, 2}), (RobustnessInterval{1, 2}));
  // NaN is ignored bound by bound, so the result can have its lower bound above its upper; the
  // bounds are not reordered.
  const RobustnessInterval with_nan = S::and_({nan, 1}, {2, nan});
  EXPECT_EQ(with_nan.lower, 2.0);
  EXPECT_EQ(with_nan.upper, 1.0);
}

// For bools, true is the identity of and_ and false the identity of or_; undecided is false.
TEST(RobustnessSemantics, TruthValues) {
  using S = RobustnessSemantics<bool>;
  EXPECT_FALSE(S::eventually_identity());
  EXPECT_TRUE(S::globally_identity());
  EXPECT_FALSE(S::undecided());
  EXPECT_TRUE(S::and_(S::globally_identity(), true));
  EXPECT_FALSE(S::or_(S::eventually_identity(), false));
  EXPECT_TRUE(S::is_eventually_identity(false));
}

struct NumberCase {
  double value;
  std::string plain;
  std::string debug;
};

class NumberForms : public testing::TestWithParam<NumberCase> {};

// Plain form never uses an exponent and drops ".0". Debug form switches to exponent notation for
// large or tiny magnitudes and keeps ".0" on integral values, e.g. 0.0001 stays positional but
// 0.00009 becomes 9e-5. Both print NaN without a sign.
TEST_P(NumberForms, PrintShortestDigits) {
  EXPECT_EQ(plain_number(GetParam().value), GetParam().plain);
  EXPECT_EQ(debug_number(GetParam().value), GetParam().debug);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumberForms,
    testing::Values(
        NumberCase{5.0, "5", "5.0"}, NumberCase{-0.0, "-0", "-0.0"}, NumberCase{0.0, "0", "0.0"},
        NumberCase{0.1, "0.1", "0.1"}, NumberCase{0.5, "0.5", "0.5"},
        NumberCase{1e21, "1000000000000000000000", "1e21"}, NumberCase{1e-7, "0.0000001", "1e-7"},
        NumberCase{2.5e-5, "0.000025", "2.5e-5"}, NumberCase{1e16, "10000000000000000", "1e16"},
        NumberCase{9999999999999998.0, "9999999999999998", "9999999999999998.0"},
        NumberCase{0.0001, "0.0001", "0.0001"}, NumberCase{0.00009, "0.00009", "9e-5"},
        NumberCase{1.5e-7, "0.00000015", "1.5e-7"},
        NumberCase{-2.5e20, "-250000000000000000000", "-2.5e20"}, NumberCase{-inf, "-inf", "-inf"},
        NumberCase{inf, "inf", "inf"}, NumberCase{nan, "NaN", "NaN"},
        NumberCase{-nan, "NaN", "NaN"}, NumberCase{123.456, "123.456", "123.456"},
        NumberCase{-2.0, "-2", "-2.0"},
        NumberCase{0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
        NumberCase{5e-324, std::string("0.").append(323, '0').append("5"), "5e-324"},
        NumberCase{1.7976931348623157e308, std::string("17976931348623157").append(292, '0'),
                   "1.7976931348623157e308"}));

TEST(NumberForms, ReadBackToTheSameValue) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random 64-bit patterns reach subnormals, −0 and every exponent; the isfinite check drops
    // infinities and NaNs. Each form must parse back through strtod to the same bits.
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    ASSERT_TRUE(same(std::strtod(plain_number(v).c_str(), nullptr), v)) << plain_number(v);
    ASSERT_TRUE(same(std::strtod(debug_number(v).c_str(), nullptr), v)) << debug_number(v);
  }
}

struct DurationCase {
  Duration duration;
  const char* text;
};

// Picks the largest of ns, µs, ms and s that the value reaches and trims trailing fraction zeros,
// e.g. 1000001 ns prints as 1.000001ms. Seconds are the largest unit, so open_end prints in full.
TEST(DurationForm, UsesLargestUnitWithoutTrailingZeros) {
  const DurationCase cases[] = {
      {{0, 0}, "0ns"},
      {{0, 7}, "7ns"},
      {{0, 999}, "999ns"},
      {{0, 1'500}, "1.5\u00b5s"},
      {{0, 3'000}, "3\u00b5s"},
      {{0, 250'000'000}, "250ms"},
      {{0, 1'500'000}, "1.5ms"},
      {{0, 1'000'001}, "1.000001ms"},
      {{3, 0}, "3s"},
      {{1, 500'000'000}, "1.5s"},
      {{2, 250'000'000}, "2.25s"},
      {{1, 1}, "1.000000001s"},
      {Duration::open_end(), "18446744073709551615.999999999s"},
  };
  for (const DurationCase& c : cases) EXPECT_EQ(debug_duration(c.duration), c.text);
}

struct StringCase {
  std::string text;
  const char* debug;
};

TEST(DebugString, EscapesQuotesControlAndNonPrintable) {
  const StringCase cases[] = {
      {"x", "\"x\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"vitesse_\u00e9", "\"vitesse_\u00e9\""},
      {"\u00a0", "\"\\u{a0}\""},         // no-break space (Zs)
      {"\u200b", "\"\\u{200b}\""},       // zero width space (Cf)
      {"e\u0301", "\"e\\u{301}\""},      // combining acute accent (Grapheme_Extend)
      {"\u2028", "\"\\u{2028}\""},       // line separator (Zl)
      {"\U0001F600", "\"\U0001F600\""},  // emoji: printable
      {"\U000E0001", "\"\\u{e0001}\""},  // language tag (Cf)
      {"\xff", "\"\\x{ff}\""},           // not UTF-8
      {"a\xc3", "\"a\\x{c3}\""},         // truncated sequence
  };
  for (const StringCase& c : cases) {
    std::string out;
    write_debug_string(out, c.text);
    EXPECT_EQ(out, c.debug);
  }
}

// Inside single quotes the apostrophe is escaped and the double quote is not; a lone combining
// mark is escaped.
TEST(DebugChar, EscapesSingleQuoteNotDoubleQuote) {
  const std::pair<char32_t, const char*> cases[] = {
      {U'x', "'x'"},     {U'\'', "'\\''"},      {U'"', "'\"'"},     {U'\n', "'\\n'"},
      {U'\\', "'\\\\'"}, {0x301, "'\\u{301}'"}, {0xe9, "'\u00e9'"},
  };
  for (const auto& [c, text] : cases) {
    std::string out;
    write_debug_char(out, c);
    EXPECT_EQ(out, text);
  }
}

TEST(DebugValue, IntervalsAndTruthValues) {
  std::string out;
  write_debug_value(out, RobustnessInterval{-inf, 0.5});
  EXPECT_EQ(out, "RobustnessInterval(-inf, 0.5)");
  // write_debug_value appends to the string, so it is cleared before reuse; bools print as true
  // and false with no separator.
  out.clear();
  write_debug_value(out, true);
  write_debug_value(out, false);
  EXPECT_EQ(out, "truefalse");
}

}  // namespace
}  // namespace korvo
