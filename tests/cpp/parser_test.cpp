/*
 * Unit tests for the formula parser. Tables pair input text with printed trees, and error messages
 * with byte positions. Further tests check node structure, stops for interval bounds too large for
 * a Duration, the Parser's lower-level operations, and the nesting-depth limit of 1000. The
 * helpers printed, parsed, error_of and stop_message each call parse_formula and reduce its result
 * to a comparable form. parsed and error_of record a non-fatal failure and return a placeholder
 * when the result holds the unexpected alternative.
 */
#include "korvo/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvo/stop.hpp"

namespace korvo {
namespace {

using F = FormulaDefinition;
using namespace std::string_literals;

// Compared with Parser::nesting_error_message in MessageComesFromTheConstant, so the tables and
// the parser cannot drift apart.
const std::string nesting = "Formula is nested too deeply (maximum depth 1000)";
const std::string too_big =
    "cannot convert float seconds to Duration: value is either too big or NaN";

// Returns n copies of piece; n = 0 gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The printed form of the parsed text, or "error: ..." when it does not parse.
std::string printed(std::string_view text) {
  ParseResult result = parse_formula(text);
  // Errors are rendered through fmt behind "error: ", so one table can hold both outcomes.
  if (const ParseError* e = std::get_if<ParseError>(&result)) return "error: " + e->fmt();
  return std::get<FormulaPtr>(result)->to_string();
}

FormulaPtr parsed(std::string_view text) {
  ParseResult result = parse_formula(text);
  if (const ParseError* e = std::get_if<ParseError>(&result)) {
    ADD_FAILURE() << "unexpected " << e->fmt() << " for " << text;
    // The False formula lets the calling test carry on after the recorded failure.
    return F::false_();
  }
  return std::move(std::get<FormulaPtr>(result));
}

ParseError error_of(std::string_view text) {
  ParseResult result = parse_formula(text);
  if (const ParseError* e = std::get_if<ParseError>(&result)) return *e;
  ADD_FAILURE() << "parsed " << std::get<FormulaPtr>(result)->to_string() << " from " << text;
  // The default ParseError has an empty message and a zero position, so the comparisons that
  // follow also fail.
  return {};
}

// Returns the Stop message when parsing throws, "error: ..." for a parse error, and "parsed"
// otherwise.
std::string stop_message(std::string_view text) {
  try {
    ParseResult result = parse_formula(text);
    return std::holds_alternative<ParseError>(result)
               ? "error: " + std::get<ParseError>(result).fmt()
               : "parsed";
  } catch (const Stop& s) {
    return s.message;
  }
}

struct PrintCase {
  std::string text;
  std::string expected;
};

TEST(Parser, PrintedForms) {
  // 400 nines exceed the double range and read as infinity. The tiny value, 1e-401, lies below the
  // smallest subnormal and reads as zero with its sign kept.
  const std::string big(400, '9');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // The smallest subnormal double reads as itself, not as an underflow to zero.
  const std::string least = "0." + std::string(323, '0') + "5";
  // && binds tighter than ||, which binds tighter than ->. The first two are left-associative and
  // -> is right-associative. Interval bounds are rounded to whole nanoseconds after the checks:
  // 0.6 ns becomes 0.000000001, while 0.1 ns and 0.4 ns become 0. A bound that fits prints through
  // its double form, for example 18446744073709550000.
  const PrintCase cases[] = {
      // comparisons and their expansions
      {"x > 0.5", "x > 0.5"},
      {"x < -2", "x < -2"},
      {"x >= 3", "\u00ac(x < 3)"},
      {"x <= 3", "\u00ac(x > 3)"},
      {"x == 3", "(\u00ac(x < 3)) \u2227 (\u00ac(x > 3))"},
      {"x == $v", "(\u00ac(x < $v)) \u2227 (\u00ac(x > $v))"},
      {"x >= y", "\u00ac(x < $y)"},
      {"x<=$y", "\u00ac(x > $y)"},
      {"x>1", "x > 1"},
      // variables: "$", bare identifiers, "$" with space
      {"x > y", "x > $y"},
      {"x > $y", "x > $y"},
      {"x > $ y", "x > $y"},
      {"x < $lim_2", "x < $lim_2"},
      {"x > inf", "x > $inf"},
      {"x > F", "x > $F"},
      {"x > $true", "x > $true"},
      // number syntax
      {"x > 5.", "x > 5"},
      {"x > .5", "x > 0.5"},
      {"x > -.5", "x > -0.5"},
      {"x > -0", "x > -0"},
      {"x > 007", "x > 7"},
      {"x > 1.250", "x > 1.25"},
      {"x > 0.1", "x > 0.1"},
      {"x > 0.30000000000000004", "x > 0.30000000000000004"},
      {"x > 1000000000000000000000", "x > 1000000000000000000000"},
      {"x > " + big, "x > inf"},
      {"x > -" + big, "x > -inf"},
      {"x > " + big + "." + big, "x > inf"},
      {"x > " + tiny, "x > 0"},
      {"x > -" + tiny, "x > -0"},
      {"x > " + least, "x > " + least},
      {"x > -" + least, "x > -" + least},
      {"x > 5->y > 1", "(x > 5) \u2192 (y > 1)"},
      // printed forms of comparisons, temporal and until nodes
      {"F[0, 5](x > 0.5) && !(y < -2)", "(F[0, 5](x > 0.5)) \u2227 (\u00ac(y < -2))"},
      {"a > 1 U[0.25, 1] b > $lim", "(a > 1) U[0.25, 1] (b > $lim)"},
      // temporal operators and intervals
      {"F[0,5](x>1)", "F[0, 5](x > 1)"},
      {"F [ 0 , 5 ] ( x > 1 )", "F[0, 5](x > 1)"},
      {"eventually[0, 5](x > 1)", "F[0, 5](x > 1)"},
      {"G[1, 2](x < 0)", "G[1, 2](x < 0)"},
      {"globally [1,2] (x<0)", "G[1, 2](x < 0)"},
      {"F[-0, 1](x > 0)", "F[0, 1](x > 0)"},
      {"F[1, 1](x > 0)", "F[1, 1](x > 0)"},
      {"F[0.5, 1.25](x > 0)", "F[0.5, 1.25](x > 0)"},
      {"F[5., .5e0](x > 0)", "error: Parse error at position 8: Expected ']', found Some('e')"},
      {"F[0, 0.000000001](x > 0)", "F[0, 0.000000001](x > 0)"},
      // bounds finer than a nanosecond are checked as read, then rounded
      {"F[0.0000000001, 0.0000000004](x > 0)", "F[0, 0](x > 0)"},
      {"G[0.0000000006, 0.0000000009](x > 0)", "G[0.000000001, 0.000000001](x > 0)"},
      {"F[0, 18446744073709549568](x > 0)", "F[0, 18446744073709550000](x > 0)"},
      {"G[0, 1](F[2, 3](x > 0 -> y > 0))", "G[0, 1](F[2, 3]((x > 0) \u2192 (y > 0)))"},
      {"F[0, 1](x > 0) U[0, 2] G[0, 1](y > 0)", "(F[0, 1](x > 0)) U[0, 2] (G[0, 1](y > 0))"},
      // until: left-associative, one unary on the right, both spellings
      {"a > 0 U[0, 1] b > 0 U[0, 2] c > 0", "((a > 0) U[0, 1] (b > 0)) U[0, 2] (c > 0)"},
      {"a > 0 until[0, 1] b > 0", "(a > 0) U[0, 1] (b > 0)"},
      {"a > 0 U[0, 1] b > 0 && c > 0", "((a > 0) U[0, 1] (b > 0)) \u2227 (c > 0)"},
      {"a > 0 U[0, 1] !b > 0", "(a > 0) U[0, 1] (\u00ac(b > 0))"},
      {"a > 0 U[0, 1] (b > 0 && c > 0)", "(a > 0) U[0, 1] ((b > 0) \u2227 (c > 0))"},
      // associativity and precedence
      {"a > 0 -> b > 0 -> c > 0", "(a > 0) \u2192 ((b > 0) \u2192 (c > 0))"},
      {"a > 0 || b > 0 -> c > 0", "((a > 0) v (b > 0)) \u2192 (c > 0)"},
      {"a > 0 && b > 0 || c > 0 && d > 0", "((a > 0) \u2227 (b > 0)) v ((c > 0) \u2227 (d > 0))"},
      {"a > 0 && b > 0 && c > 0", "((a > 0) \u2227 (b > 0)) \u2227 (c > 0)"},
      {"a > 0 || b > 0 || c > 0", "((a > 0) v (b > 0)) v (c > 0)"},
      {"(a > 0 -> b > 0) -> c > 0", "((a > 0) \u2192 (b > 0)) \u2192 (c > 0)"},
      {"a > 0 and b > 0 or c > 0 implies d > 0",
       "(((a > 0) \u2227 (b > 0)) v (c > 0)) \u2192 (d > 0)"},
      {"a>0&&b>0||c>0->d>0", "(((a > 0) \u2227 (b > 0)) v (c > 0)) \u2192 (d > 0)"},
      // the four spellings of negation, and what they bind
      {"not x > 1", "\u00ac(x > 1)"},
      {"not (x > 1)", "\u00ac(x > 1)"},
      {"!(x > 1)", "\u00ac(x > 1)"},
      {"!x > 1", "\u00ac(x > 1)"},
      {"not(x>1)", "\u00ac(x > 1)"},
      {"!!x > 1", "\u00ac(\u00ac(x > 1))"},
      {"not not x > 1", "\u00ac(\u00ac(x > 1))"},
      {"not x > 1 && y > 1", "(\u00ac(x > 1)) \u2227 (y > 1)"},
      {"not (x > 1 && y > 1)", "\u00ac((x > 1) \u2227 (y > 1))"},
      {"!(x > 1 && y > 1)", "\u00ac((x > 1) \u2227 (y > 1))"},
      // constants and keyword boundaries
      {"true", "True"},
      {"false", "False"},
      {"true && !false", "(True) \u2227 (\u00ac(False))"},
      {"True > 1", "True > 1"},
      {"always > 1", "always > 1"},
      {"until > 1", "until > 1"},
      {"oracle > 1", "oracle > 1"},
      {"x > 1 and and > 2", "(x > 1) \u2227 (and > 2)"},
      {"or > 1 or implies > 2", "(or > 1) v (implies > 2)"},
      {"F1 > 0 && notx < 1", "(F1 > 0) \u2227 (notx < 1)"},
      {"x > 1 or(y > 1)", "(x > 1) v (y > 1)"},
      {"x > 1 and!y > 1", "(x > 1) \u2227 (\u00ac(y > 1))"},
      // parentheses add no node
      {"((x > 1))", "x > 1"},
      {"( ( x > 1 ) && ( y > 1 ) )", "(x > 1) \u2227 (y > 1)"},
      // Unicode names and whitespace
      {"vitesse_\u00e9 > 1", "vitesse_\u00e9 > 1"},
      {"temp\u00e9rature > 20 && \u901f\u5ea6 < 3",
       "(temp\u00e9rature > 20) \u2227 (\u901f\u5ea6 < 3)"},
      {"x\u0663 > 1", "x\u0663 > 1"},  // ARABIC-INDIC DIGIT THREE continues a name
      {"_x > 1", "_x > 1"},
      {"x > \u00e9t\u00e9", "x > $\u00e9t\u00e9"},
      {"x\u00a0>\u30001", "x > 1"},
      {"\u2028x > 1\u2029\u205f", "x > 1"},
      {"\t\nx\r>\v1\f", "x > 1"},
      {"x\u0085>\u16801", "x > 1"},
  };
  // The input text is streamed with each failure so the failing case can be identified.
  for (const PrintCase& c : cases) EXPECT_EQ(printed(c.text), c.expected) << c.text;
}

// position is a byte offset into the input, not a count of characters.
struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t position;
};

TEST(Parser, ErrorMessagesAndPositions) {
  const ErrorCase cases[] = {
      {"", "Unexpected token: \"end of input\"", 0},
      {"   ", "Unexpected token: \"end of input\"", 3},
      {"\t\n", "Unexpected token: \"end of input\"", 2},
      {"abc", "Unexpected token: \"a\"", 0},
      {"  abc", "Unexpected token: \"a\"", 2},
      {"x", "Unexpected token: \"x\"", 0},
      {"x != 3", "Unexpected token: \"x\"", 0},
      {"x => 3", "Unexpected token: \"x\"", 0},
      {"1 > x", "Unexpected token: \"1\"", 0},
      {"> 1", "Unexpected token: \">\"", 0},
      {"\"x\" > 1", "Unexpected token: \"\\\"\"", 0},
      {"\\", "Unexpected token: \"\\\\\"", 0},
      {"\x01", "Unexpected token: \"\\u{1}\"", 0},
      {"\u00e9", "Unexpected token: \"\u00e9\"", 0},
      {"\u20ac", "Unexpected token: \"\u20ac\"", 0},
      {"x > -y", "Expected identifier", 4},
      {"x > - 5", "Expected identifier", 4},
      {"x > -", "Expected identifier", 4},
      {"x > .", "Expected identifier", 4},
      {"x > +5", "Expected identifier", 4},
      {"x >", "Expected identifier", 3},
      {"x > $", "Expected identifier", 5},
      {"x > $ ", "Expected identifier", 6},
      {"x > $1", "Expected identifier", 5},
      {"x > 1e5", "Unexpected trailing characters: 'e5'", 5},
      {"x > 3-4", "Unexpected trailing characters: '-4'", 5},
      {"x > 5..3", "Unexpected trailing characters: '.3'", 6},
      {"x > 5abc", "Unexpected trailing characters: 'abc'", 5},
      {"x > 1 #", "Unexpected trailing characters: '#'", 6},
      {"(x > 1))", "Unexpected trailing characters: ')'", 7},
      {"true > 1", "Unexpected trailing characters: '> 1'", 5},
      {"x > 1 or2 > 3", "Unexpected trailing characters: 'or2 > 3'", 6},
      {"x > 1 andy > 1", "Unexpected trailing characters: 'andy > 1'", 6},
      {"x > 1 implies_ y > 1", "Unexpected trailing characters: 'implies_ y > 1'", 6},
      {"x > 0 U [0, 1] y > 0", "Unexpected trailing characters: 'U [0, 1] y > 0'", 6},
      {"x > 0 until [0, 1] y > 0", "Unexpected trailing characters: 'until [0, 1] y > 0'", 6},
      {"x > 0 u[0, 1] y > 0", "Unexpected trailing characters: 'u[0, 1] y > 0'", 6},
      {"F(x > 1)", "Expected '[', found Some('(')", 1},
      {"F", "Expected '[', found None", 1},
      {"F[0, 5] x > 1", "Expected '(', found Some('x')", 8},
      {"F[0, 5]", "Expected '(', found None", 7},
      {"F[0 1](x > 0)", "Expected ',', found Some('1')", 4},
      {"F[, 1](x > 0)", "Expected number", 2},
      {"F[0, -](x > 0)", "Expected number", 5},
      {"F[0, - 1](x > 0)", "Expected number", 5},
      {"F[0, 1.5e](x > 0)", "Expected ']', found Some('e')", 8},
      {"F[0, 1](x > 0", "Expected ')', found None", 13},
      {"F[0, 1](x > 0]", "Expected ')', found Some(']')", 13},
      {"F'", "Expected '[', found Some('\\'')", 1},
      {"F\\", "Expected '[', found Some('\\\\')", 1},
      {"F\x01", "Expected '[', found Some('\\u{1}')", 1},
      {"F\u20ac", "Expected '[', found Some('\u20ac')", 1},
      {"F\"", "Expected '[', found Some('\"')", 1},
      {"F[-1, 2](x > 0)", "Time interval bounds must be non-negative", 8},
      {"F[2, -1](x > 0)", "Time interval bounds must be non-negative", 8},
      {"G[-0.5, -1](x > 0)", "Time interval bounds must be non-negative", 11},
      {"F[2, 1](x > 0)", "Invalid interval: start (2) > end (1)", 7},
      {"F[2.5, 0.25](x > 0)", "Invalid interval: start (2.5) > end (0.25)", 12},
      {"F[1, -0](x > 0)", "Invalid interval: start (1) > end (-0)", 8},
      {"F[0.0000000004, 0.0000000001](x > 0)",
       "Invalid interval: start (0.0000000004) > end (0.0000000001)", 29},
      {"x > 0 U[2, 1] y > 0", "Invalid interval: start (2) > end (1)", 13},
      {"x > 0 U[0, 1]", "Unexpected token: \"end of input\"", 13},
      {"(x > 1", "Expected ')', found None", 6},
      {"(", "Unexpected token: \"end of input\"", 1},
      {"()", "Unexpected token: \")\"", 1},
      {"x > 1 &&", "Unexpected token: \"end of input\"", 8},
      {"x > 1 && && y > 1", "Unexpected token: \"&\"", 9},
      {"x > 1 ->", "Unexpected token: \"end of input\"", 8},
      {"x > 1 || ", "Unexpected token: \"end of input\"", 9},
      {"!", "Unexpected token: \"end of input\"", 1},
      {"not", "Unexpected token: \"end of input\"", 3},
      {"not (x > 1", "Expected ')', found None", 10},
      {"!x", "Unexpected token: \"x\"", 1},
      {"x > 1 & y > 1", "Unexpected trailing characters: '& y > 1'", 6},
      // positions count bytes: "vitesse_é" is 10 bytes
      {"vitesse_\u00e9 > 1 &&", "Unexpected token: \"end of input\"", 17},
      {"vitesse_\u00e9 > 1 #", "Unexpected trailing characters: '#'", 15},
      {"\u901f\u5ea6 > 1 U[2, 1] y > 0", "Invalid interval: start (2) > end (1)", 18},
      {"x\u3000>\u3000-y", "Expected identifier", 8},
      // bytes that are not UTF-8 (possible from C++ callers only)
      {"\xff", "Unexpected token: \"\\x{ff}\"", 0},
      {"\xc3", "Unexpected token: \"\\x{c3}\"", 0},
      {"\xc0\x80", "Unexpected token: \"\\x{c0}\"", 0},
      {"\xed\xa0\x80 > 1", "Unexpected token: \"\\x{ed}\"", 0},
      {"x\xc3", "Unexpected token: \"x\"", 0},
      {"x > 1 && \xe2\x82", "Unexpected token: \"\\x{e2}\"", 9},
      {"x > 1 \xff", "Unexpected trailing characters: '\xff'", 6},
      // characters that C or Python call space but that are not White_Space
      {"x\x1c> 1", "Unexpected token: \"x\"", 0},
      {"x > 1\x1f", "Unexpected trailing characters: '\x1f'", 5},
      {"x > 1 \u200b", "Unexpected trailing characters: '\u200b'", 6},
      {"x > 1 \u180e", "Unexpected trailing characters: '\u180e'", 6},
      {"x > 1\ufeff", "Unexpected trailing characters: '\ufeff'", 5},
      {"F\xff", "Expected '[', found Some('\\x{ff}')", 1},
      {"x > 1 or\xff y > 1", "Unexpected token: \"\\x{ff}\"", 8},
      {"x > \xff", "Expected identifier", 4},
      {"x\0 > 1"s, "Unexpected token: \"x\"", 0},
  };
  for (const ErrorCase& c : cases) {
    // error_of already records a failure when the text parses, so only the fields are compared
    // here.
    const ParseError e = error_of(c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.position, c.position) << c.text;
  }
}

TEST(Parser, ErrorDisplayForm) {
  EXPECT_EQ(error_of("x > -y").fmt(), "Parse error at position 4: Expected identifier");
  // fmt works on a directly constructed error as well, placing the position before the message.
  EXPECT_EQ((ParseError{"m", 12}).fmt(), "Parse error at position 12: m");
}

TEST(Parser, BuildsTheRightNodes) {
  const FormulaPtr var = parsed("x > y");
  const auto& gtv = std::get<F::GreaterThanVar>(var->node());
  EXPECT_EQ(gtv.signal, "x");
  EXPECT_EQ(gtv.variable, "y");
  // Names are the interned storage.
  EXPECT_EQ(gtv.signal.data(), intern("x").data());
  EXPECT_EQ(gtv.variable.data(), intern("y").data());

  const FormulaPtr lt = parsed("s < $v");
  EXPECT_TRUE(std::holds_alternative<F::LessThanVar>(lt->node()));
  const FormulaPtr eq = parsed("s == 2");
  const auto& both = std::get<F::And>(eq->node());
  EXPECT_TRUE(
      std::holds_alternative<F::LessThan>(std::get<F::Not>(both.left->node()).child->node()));
  EXPECT_TRUE(
      std::holds_alternative<F::GreaterThan>(std::get<F::Not>(both.right->node()).child->node()));
  // The depth is 3: And over Not over a comparison.
  EXPECT_EQ(eq->depth(), 3u);

  const FormulaPtr neg_zero = parsed("x > -0");
  // The constant -0 keeps its sign bit, which EXPECT_EQ on doubles alone would not detect.
  EXPECT_TRUE(std::signbit(std::get<F::GreaterThan>(neg_zero->node()).value));

  const FormulaPtr interval = parsed("F[0.1, 0.3](x > 0)");
  const auto& ev = std::get<F::Eventually>(interval->node());
  // 0.1 s is stored as exactly 100000000 nanoseconds rather than a nearby binary value.
  EXPECT_EQ(ev.interval.start, (Duration{0, 100'000'000}));
  EXPECT_EQ(ev.interval.end, (Duration{0, 300'000'000}));
  const FormulaPtr zero = parsed("G[-0, 0](x > 0)");
  // A start of -0 is accepted and becomes a zero duration.
  EXPECT_TRUE(std::get<F::Globally>(zero->node()).interval.start.is_zero());

  const FormulaPtr inf = parsed("x > " + std::string(400, '7'));
  // An oversized comparison constant becomes infinity. An oversized interval bound stops instead.
  EXPECT_EQ(std::get<F::GreaterThan>(inf->node()).value, std::numeric_limits<double>::infinity());

  const FormulaPtr named = parsed("x > 1 U[0, 1] y > 0 && z > 0");
  // The set gathers signals from both sides of the Until and the And, in sorted, deduplicated
  // form.
  EXPECT_EQ(named->signal_identifiers(), (SignalSet{intern("x"), intern("y"), intern("z")}));
}

TEST(Parser, HugeIntervalBoundsStop) {
  const std::string big(400, '9');
  // Bounds that parse as numbers but cannot become a Duration throw Stop rather than returning a
  // ParseError. This holds for infinity and for finite values that are too large.
  EXPECT_EQ(stop_message("F[0, " + big + "](x > 0)"), too_big);
  EXPECT_EQ(stop_message("G[" + big + ", " + big + "](x > 0)"), too_big);
  EXPECT_EQ(stop_message("x > 0 U[0, " + big + "] y > 0"), too_big);
  EXPECT_EQ(stop_message("F[0, 18446744073709551616](x > 0)"), too_big);
  EXPECT_EQ(stop_message("F[0, 100000000000000000000](x > 0)"), too_big);
  // This bound still converts, so parsing finishes without a stop.
  EXPECT_EQ(stop_message("F[0, 18446744073709549568](x > 0)"), "parsed");
  // The checks of the interval come first.
  EXPECT_EQ(stop_message("F[" + big + ", 1](x > 0)"),
            "error: Parse error at position " + std::to_string(big.size() + 6) +
                ": Invalid interval: start (inf) > end (1)");
  // "F[" + 400 digits + ", 1]" ends at 406 and "F[-" at 407. The interval checks run before any
  // conversion can stop. Likewise, in the next case the stray "x" at 406 is refused before the
  // interval is complete.
  EXPECT_EQ(stop_message("F[-" + big + ", 1](x > 0)"),
            "error: Parse error at position " + std::to_string(big.size() + 7) +
                ": Time interval bounds must be non-negative");
  // An error before the interval's end wins over the stop.
  EXPECT_EQ(stop_message("F[0, " + big + " x"), "error: Parse error at position " +
                                                    std::to_string(big.size() + 6) +
                                                    ": Expected ']', found Some('x')");
}

// parse_number reads an optional "-", digits, and an optional "." with digits, but no exponent. So
// "1e5" ends at 1 and "1.5e" at 3. Leading spaces are skipped, as in "  12.5x", which ends at 6.
TEST(ParserOperations, Numbers) {
  struct Case {
    const char* text;
    double value;
    std::size_t end;
  };
  const Case cases[] = {
      {"5", 5, 1},        {"5.", 5, 2},         {".5", 0.5, 2},     {"-.5", -0.5, 3},
      {"-0", -0.0, 2},    {"  12.5x", 12.5, 6}, {"1e5", 1, 1},      {"3-4", 3, 1},
      {"0.25]", 0.25, 4}, {"-7.", -7, 3},       {"00.100", 0.1, 6}, {"1.5e", 1.5, 3},
  };
  for (const Case& c : cases) {
    Parser p(c.text);
    Parser::Result<double> r = p.parse_number();
    ASSERT_TRUE(std::holds_alternative<double>(r)) << c.text;
    EXPECT_EQ(std::get<double>(r), c.value) << c.text;
    // The sign bits are compared separately so that -0 and 0 are told apart.
    EXPECT_EQ(std::signbit(std::get<double>(r)), std::signbit(c.value)) << c.text;
    EXPECT_EQ(p.position(), c.end) << c.text;
  }
  // Failures report the position after any leading spaces but before any "-". For example, " - 5"
  // fails at 1.
  for (const char* text : {"", "-", ".", "-.", " - 5", "+5", "e5", "inf", "NaN", "x"}) {
    Parser p(text);
    Parser::Result<double> r = p.parse_number();
    ASSERT_TRUE(std::holds_alternative<ParseError>(r)) << text;
    const ParseError& e = std::get<ParseError>(r);
    EXPECT_EQ(e.message, "Expected number") << text;
    // at the number's start, before any "-"
    EXPECT_EQ(e.position, std::string_view(text).find_first_not_of(' ') == std::string_view::npos
                              ? std::string_view(text).size()
                              : std::string_view(text).find_first_not_of(' '))
        << text;
  }
}

// Two spaces plus "x1_é2", where é takes two bytes, end at 2 + 6 = 8.
TEST(ParserOperations, Identifiers) {
  Parser p("  x1_\u00e92 rest");
  Parser::Result<std::string_view> r = p.parse_identifier();
  ASSERT_TRUE(std::holds_alternative<std::string_view>(r));
  EXPECT_EQ(std::get<std::string_view>(r), "x1_\u00e92");
  EXPECT_EQ(p.position(), 8u);
  // An identifier cannot start with a digit, including a non-ASCII digit, or with "$" or "-".
  // Empty input fails too.
  for (const char* text : {"1x", "", " $", "\u0663x", "-a"}) {
    Parser q(text);
    Parser::Result<std::string_view> e = q.parse_identifier();
    ASSERT_TRUE(std::holds_alternative<ParseError>(e)) << text;
    EXPECT_EQ(std::get<ParseError>(e).message, "Expected identifier");
  }
  Parser under("_");
  // A lone underscore is a complete identifier.
  EXPECT_EQ(std::get<std::string_view>(under.parse_identifier()), "_");
}

TEST(ParserOperations, Keywords) {
  struct Case {
    const char* text;
    bool consumed;
    std::size_t end;
  };
  // The keyword is consumed only when the next character cannot continue a name; an invalid byte,
  // "(" or NBSP all end it. Leading whitespace is skipped even when the keyword is refused, as "
  // or2" ending at 2 shows. Matching is case-sensitive.
  const Case cases[] = {
      {"  or x", true, 4},    {"or", true, 2},        {"oracle", false, 0}, {"  or2", false, 2},
      {"or_", false, 0},      {"or\u00e9", false, 0}, {"or(", true, 2},     {"or\xff", true, 2},
      {"or\u0663", false, 0}, {"Or", false, 0},       {"o", false, 0},      {"or\u00a0x", true, 2},
  };
  for (const Case& c : cases) {
    Parser p(c.text);
    EXPECT_EQ(p.try_consume_keyword("or"), c.consumed) << c.text;
    EXPECT_EQ(p.position(), c.end) << c.text;
  }
}

TEST(ParserOperations, PeekAndConsume) {
  // peek returns nullopt at the end. A byte that is not UTF-8 is reported as invalid_byte_base
  // plus its value rather than as a decoded character.
  EXPECT_EQ(Parser("").peek(), std::nullopt);
  EXPECT_EQ(Parser("\u00e9").peek(), U'\u00e9');
  EXPECT_EQ(Parser("\xff").peek(), Parser::invalid_byte_base + 0xff);
  Parser p("  ( x");
  // peek does not skip whitespace, but consume_char does: it skips the two spaces, takes "(" and
  // leaves the position at 3.
  EXPECT_EQ(p.peek(), U' ');
  EXPECT_EQ(p.consume_char('('), std::nullopt);
  EXPECT_EQ(p.position(), 3u);
  const std::optional<ParseError> e = p.consume_char(')');
  ASSERT_TRUE(e.has_value());
  // The failed consume skips the space, reports the "x" at 4 and leaves it unconsumed, so the
  // later peek still sees it.
  EXPECT_EQ(e->message, "Expected ')', found Some('x')");
  EXPECT_EQ(e->position, 4u);
  p.skip_whitespace();
  EXPECT_EQ(p.peek(), U'x');
}

// --- nesting limits ------------------------------------------------------------------------

std::size_t parsed_depth(std::string_view text) {
  // parsed records a failure when the text is refused, so the depth is meaningful only for texts
  // that parse.
  const FormulaPtr f = parsed(text);
  return f->depth();
}

void expect_nesting_error(std::string_view text, std::size_t position) {
  const ParseError e = error_of(text);
  // Both the message and the byte position of the refusal are checked.
  EXPECT_EQ(e.message, nesting);
  EXPECT_EQ(e.position, position);
}

TEST(ParserDepth, MessageComesFromTheConstant) {
  EXPECT_EQ(Parser::nesting_error_message(), nesting);
  EXPECT_EQ(max_formula_depth, 1000u);
}

TEST(ParserDepth, NegationChains) {
  // 999 negations over a comparison reach depth 1000. The 1000th "!" is refused at its own offset,
  // 999.
  EXPECT_EQ(parsed_depth(repeat("!", 999) + "x > 1"), 1000u);
  expect_nesting_error(repeat("!", 1000) + "x > 1", 999);
  EXPECT_EQ(parsed_depth(repeat("not ", 999) + "x > 1"), 1000u);
  // Each "not " is 4 bytes, so the 1000th starts at 999 * 4 = 3996. With "not (", each piece is 5
  // bytes, giving 999 * 5 = 4995.
  expect_nesting_error(repeat("not ", 1000) + "x > 1", 3996);
  EXPECT_EQ(parsed_depth(repeat("not (", 999) + "x > 1" + repeat(")", 999)), 1000u);
  expect_nesting_error(repeat("not (", 1000) + "x > 1" + repeat(")", 1000), 4995);
  // the expansions of >=, <= and == count
  EXPECT_EQ(parsed_depth(repeat("!", 998) + "x >= 1"), 1000u);
  // >= adds one Not, so 998 "!" reach 1000. With 999, the refusal is at ">=", offset 999 + 2 =
  // 1001. == adds an And and a Not, so 997 suffice and 998 are refused at 1000.
  expect_nesting_error(repeat("!", 999) + "x >= 1", 1001);
  EXPECT_EQ(parsed_depth(repeat("!", 997) + "x == 1"), 1000u);
  expect_nesting_error(repeat("!", 998) + "x == 1", 1000);
}

TEST(ParserDepth, Parentheses) {
  // Parentheses add no node but still count against the limit. The 1001st "(" is refused at offset
  // 1000.
  EXPECT_EQ(parsed_depth(repeat("(", 1000) + "x > 1" + repeat(")", 1000)), 1u);
  expect_nesting_error(repeat("(", 1001) + "x > 1" + repeat(")", 1001), 1000);
  // parentheses that close again do not add up
  EXPECT_EQ(parsed_depth(repeat("(" + repeat("(", 999) + "x > 1" + repeat(")", 999) + ") && ", 3) +
                         "y > 1"),
            4u);
}

TEST(ParserDepth, TemporalOperators) {
  // Each "F[0,1](" is 7 bytes, so the 1000th operator starts at 7 * 999.
  EXPECT_EQ(parsed_depth(repeat("F[0,1](", 999) + "x > 1" + repeat(")", 999)), 1000u);
  expect_nesting_error(repeat("G[0,1](", 1000) + "x > 1" + repeat(")", 1000), 7 * 999);
  // 500 eventually nodes, 499 negations and the leaf total 1000.
  EXPECT_EQ(
      parsed_depth(repeat("eventually[0,1](", 500) + repeat("!", 499) + "x > 1" + repeat(")", 500)),
      1000u);
}

TEST(ParserDepth, BinaryChains) {
  // a left-associative chain of n operators has depth n + 1
  for (const char* op : {" && ", " || ", " and ", " or ", " U[0,1] ", " until[0,1] "}) {
    // The refusal lands on the 1000th operator itself, one byte past the space that starts its
    // piece. For " && ", that is 5 + 9 * 999 + 1 = 8997.
    const std::string piece = op + "x > 1"s;
    EXPECT_EQ(parsed_depth("x > 1" + repeat(piece, 999)), 1000u) << op;
    expect_nesting_error("x > 1" + repeat(piece, 1000), 5 + piece.size() * 999 + 1);
  }
  // right-associative implication
  EXPECT_EQ(parsed_depth("x > 1" + repeat(" -> x > 1", 999)), 1000u);
  // The right-associative chain is refused at the same place as the left-associative ones.
  expect_nesting_error("x > 1" + repeat(" -> x > 1", 1000), 5 + 9 * 999 + 1);
  EXPECT_EQ(parsed_depth("x > 1" + repeat(" implies x > 1", 999)), 1000u);
}

TEST(ParserDepth, CombinedNesting) {
  // a binary node over a deep operand
  expect_nesting_error(repeat("!", 999) + "(x > 1 && y > 1)", 1006);
  EXPECT_EQ(parsed_depth(repeat("!", 998) + "(x > 1 && y > 1)"), 1000u);
  // 1 for the And, 998 negations and the leaf make 1000. With 999 negations, the last "!", at
  // offset 9 + 998, is refused.
  EXPECT_EQ(parsed_depth("x > 1 && " + repeat("!", 998) + "y > 1"), 1000u);
  expect_nesting_error("x > 1 && " + repeat("!", 999) + "y > 1", 9 + 998);
  // a deep left operand is refused at the operator
  expect_nesting_error("(" + repeat("!", 999) + "x > 1) && y > 1", 1007);
  // The Until is refused at its "U", offset 999 + 6 = 1005.
  expect_nesting_error(repeat("!", 999) + "x > 1 U[0,1] y > 1", 1005);
  // balanced trees stay shallow
  std::string balanced = "x > 1";
  // Each pass doubles the text but adds one level, so 12 passes give depth 13.
  for (int i = 0; i < 12; ++i) balanced = "(" + balanced + ") && (" + balanced + ")";
  EXPECT_EQ(parsed_depth(balanced), 13u);
}

// How quickly these are refused is measured in bench/parser_bench.cpp.
TEST(ParserDepth, HundredThousandDeepTextsAreRefused) {
  // Inputs 100 times longer are refused at the same offsets as the 1000-level ones, so refusal
  // happens at the limit rather than after the whole text. For example, "F[0,1](" gives 7 * 999 =
  // 6993, and "!(" gives 999 * 2.
  expect_nesting_error(std::string(100'000, '!') + "x > 1", 999);
  expect_nesting_error(std::string(100'000, '('), 1000);
  expect_nesting_error(std::string(100'000, '(') + "x > 1" + std::string(100'000, ')'), 1000);
  expect_nesting_error(repeat("not ", 100'000) + "x > 1", 3996);
  expect_nesting_error(repeat("F[0,1](", 100'000), 6993);
  expect_nesting_error("x > 1" + repeat(" && x > 1", 100'000), 6 + 9 * 999);
  expect_nesting_error("x > 1" + repeat(" -> x > 1", 100'000), 6 + 9 * 999);
  expect_nesting_error("x > 1" + repeat("||x>1", 100'000), 5 + 5 * 999);
  expect_nesting_error(repeat("!(", 100'000), 999 * 2);
}

// Every tree that parses stays within the limit, so all recursive operations on it are safe.
TEST(ParserDepth, TreesAtTheLimitCopyAndPrint) {
  // 499 negations over a left chain of 500 && operators, which has depth 501, total exactly 1000.
  const FormulaPtr f = parsed(repeat("!", 499) + "x > 1" + repeat(" && x > 1", 500));
  EXPECT_EQ(f->depth(), 1000u);
  // Clone and to_string both recurse over the whole tree, so they are checked on a tree at the
  // maximum depth.
  const FormulaPtr copy = f->clone();
  EXPECT_EQ(copy->to_string(), f->to_string());
}

}  // namespace
}  // namespace korvo
