/*
 * Checks the text forms for numbers, durations, strings, characters and debug values against fixed
 * tables, with a randomized read-back check for numbers. Each number is printed two ways:
 * plain_number never uses an exponent and drops a zero fraction, while debug_number keeps ".0" on
 * whole numbers and switches to an exponent for very large or very small magnitudes. The string
 * and character tables pin down which bytes and code points are escaped and how, including invalid
 * UTF-8.
 */
#include "korvo/text_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "same_value.hpp"

namespace korvo {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct NumberCase {
  double value;
  std::string plain;
  std::string debug;
};

class NumberForms : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberForms, PrintShortestDigits) {
  EXPECT_EQ(plain_number(GetParam().value), GetParam().plain);
  EXPECT_EQ(debug_number(GetParam().value), GetParam().debug);
}

// In the debug form 0.0001 stays positional while 0.00009 becomes 9e-5, and 9999999999999998 stays
// positional while 1e16 takes an exponent. The plain form never does, so 5e-324 is "0.", 323 zeros
// and a 5, and the largest double is its 17 significant digits followed by 292 zeros. NaN prints
// the same whatever its sign bit.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberForms,
    ::testing::Values(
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

// Reinterprets random 64-bit patterns as doubles, which reaches subnormals and extreme exponents;
// the fixed seed makes every run check the same values.
TEST(NumberForms, ReadBackToTheSameValue) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are covered by the table above; only finite values must read back.
    if (!std::isfinite(v)) continue;
    // same_value compares exactly, so a -0 that reads back as +0 fails here.
    ASSERT_TRUE(testing::same_value(std::strtod(plain_number(v).c_str(), nullptr), v))
        << plain_number(v);
    ASSERT_TRUE(testing::same_value(std::strtod(debug_number(v).c_str(), nullptr), v))
        << debug_number(v);
  }
}

struct DurationCase {
  Duration duration;
  const char* text;
};

TEST(DurationForm, UsesLargestUnitWithoutTrailingZeros) {
  // A Duration is written as seconds and nanoseconds. Below a microsecond the unit is ns;
  // otherwise the largest unit is used and every needed digit is kept, as in 1'000'001 ns giving
  // 1.000001ms. The open end prints its full second count without overflow.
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

TEST(DebugChar, EscapesSingleQuoteNotDoubleQuote) {
  // The reverse of strings: inside single quotes the single quote is escaped and the double quote
  // is not. A lone combining mark is escaped.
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
  // Each call appends with no separator, as "truefalse" shows; the interval's bounds use the debug
  // number form.
  std::string out;
  write_debug_value(out, RobustnessInterval{-inf, 0.5});
  EXPECT_EQ(out, "RobustnessInterval(-inf, 0.5)");
  out.clear();
  write_debug_value(out, true);
  write_debug_value(out, false);
  EXPECT_EQ(out, "truefalse");
}

}  // namespace
}  // namespace korvo
