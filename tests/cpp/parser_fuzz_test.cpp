// Deterministic random-input test of the parser: seeded generators of random bytes, random
// UTF-8, token soups, rendered random formulas (and mutations of them) and deep nesting.
//
// Every input must give a formula or a ParseError (or the documented stop for huge interval
// bounds), never crash, hang or leak (the sanitizer build checks the latter). Properties checked:
// - formulas stay within max_formula_depth; printing and cloning work and the clone prints the
//   same; parsing is deterministic;
// - error positions lie within the text (on a character boundary for valid UTF-8), and the
//   trailing-characters message quotes exactly the rest of the text;
// - a leading space shifts every error position by one and changes nothing else;
// - a random formula tree rendered in the input language parses back to a tree with the same
//   printed form.
//
// KORVO_PARSER_FUZZ_SCALE (a positive integer, default 1) multiplies the number of inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/parser.hpp"
#include "korvo/stop.hpp"
#include "korvo/text_forms.hpp"
#include "unicode.hpp"

namespace korvo {
namespace {

using F = FormulaDefinition;

// This is the only Stop message the fuzz accepts. It comes from interval bounds too large to
// become a Duration.
const std::string too_big =
    "cannot convert float seconds to Duration: value is either too big or NaN";

// splitmix64: the same sequence on every platform and standard library.
class Random {
 public:
  // The state starts as the seed, so equal seeds give equal sequences.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state advances by a fixed increment before mixing, so the output depends only on the
    // seed and the number of calls.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // percent is taken out of 100, so chance(0) is never true and chance(100) is always true.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// strtol returns 0 for unparsable text, so such values fall back to 1, as do zero and negative
// ones. For example, "3" runs three times the default rounds.
std::size_t scale() {
  const char* text = std::getenv("KORVO_PARSER_FUZZ_SCALE");
  if (text == nullptr) return 1;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : 1;
}

// The loop relies on decode_utf8 advancing pos past each character, and it stops at the first
// invalid sequence. Empty text counts as valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!unicode::decode_utf8(text, pos)) return false;
  }
  return true;
}

// The outcome of one parse, as comparable text.
struct Outcome {
  // The kind of outcome: a parsed formula, a parse error, or a Stop exception.
  enum Kind { Formula, Error, Stopped } kind;
  std::string text;  // printed form, error message or stop message
  // position is set only for errors and depth only for formulas; both stay 0 otherwise.
  std::size_t position = 0;
  std::size_t depth = 0;
};

// This is the same parse as check performs but without assertions, so its outcome can be compared
// with an earlier one. Exceptions other than Stop propagate.
Outcome run(std::string_view input) {
  try {
    ParseResult result = parse_formula(input);
    if (ParseError* e = std::get_if<ParseError>(&result)) {
      // The aggregate initialiser fills kind, text and position; depth keeps its default of 0.
      return {Outcome::Error, std::move(e->message), e->position};
    }
    const FormulaPtr& f = std::get<FormulaPtr>(result);
    return {Outcome::Formula, f->to_string(), 0, f->depth()};
  } catch (const Stop& s) {
    return {Outcome::Stopped, s.message};
  }
}

// Running counts; the final test requires each kind of outcome to occur often enough.
struct Stats {
  std::size_t inputs = 0;
  std::size_t formulas = 0;
  std::size_t errors = 0;
  std::size_t stops = 0;
};

// Parses one input and checks every property that holds for arbitrary text.
void check(std::string_view input, Stats& stats) {
  // The ASSERT macros inside this void function only return from check. The caller detects the
  // failure through HasFatalFailure.
  ++stats.inputs;
  // Filled by whichever branch runs, then compared with the rerun and with the space-shifted run.
  Outcome outcome;
  try {
    ParseResult result = parse_formula(input);
    if (ParseError* e = std::get_if<ParseError>(&result)) {
      ++stats.errors;
      outcome = {Outcome::Error, e->message, e->position};
      ASSERT_FALSE(e->message.empty());
      ASSERT_LE(e->position, input.size()) << e->message;
      // A byte matching 10xxxxxx is a UTF-8 continuation byte. A position equal to the size is
      // allowed, since it marks end of input.
      if (is_valid_utf8(input) && e->position < input.size()) {
        ASSERT_NE(static_cast<unsigned char>(input[e->position]) & 0xc0, 0x80)
            << "position inside a character: " << e->fmt();
      }
      constexpr std::string_view trailing = "Unexpected trailing characters: '";
      // For example, "x > 1 #" reports position 6, so the message must quote exactly "#".
      if (e->message.starts_with(trailing)) {
        ASSERT_EQ(e->message, std::string(trailing) + std::string(input.substr(e->position)) + "'");
      }
      ASSERT_EQ(e->fmt(),
                "Parse error at position " + std::to_string(e->position) + ": " + e->message);
    } else {
      ++stats.formulas;
      const FormulaPtr& f = std::get<FormulaPtr>(result);
      ASSERT_NE(f, nullptr);
      // Even a single leaf has depth 1, so 0 would indicate a broken tree.
      ASSERT_GE(f->depth(), 1u);
      ASSERT_LE(f->depth(), max_formula_depth);
      const std::string printed = f->to_string();
      ASSERT_FALSE(printed.empty());
      const FormulaPtr copy = f->clone();
      ASSERT_EQ(copy->depth(), f->depth());
      ASSERT_EQ(copy->to_string(), printed);
      // The copy must name as many signals as the original.
      ASSERT_EQ(copy->signal_identifiers().size(), f->signal_identifiers().size());
      outcome = {Outcome::Formula, printed, 0, f->depth()};
    }
  } catch (const Stop& s) {
    // Only oversized interval bounds may stop. For example, a token of 23 nines inside brackets
    // stops, while the same token as a comparison constant just parses.
    ++stats.stops;
    ASSERT_EQ(s.message, too_big);
    outcome = {Outcome::Stopped, s.message};
  } catch (...) {
    // Any other exception becomes a test failure with the input's size instead of terminating the
    // run.
    FAIL() << "unexpected exception for input of " << input.size() << " bytes";
  }

  // Determinism (checked on the shorter inputs only, to save time), and the shift by a leading
  // space.
  if (input.size() < 2048) {
    const Outcome again = run(input);
    ASSERT_EQ(again.kind, outcome.kind);
    ASSERT_EQ(again.text, outcome.text);
    ASSERT_EQ(again.position, outcome.position);
  }
  // A leading space may change neither the kind nor the text of the outcome.
  const Outcome shifted = run(" " + std::string(input));
  ASSERT_EQ(shifted.kind, outcome.kind);
  ASSERT_EQ(shifted.text, outcome.text);
  // Positions are compared only for errors, because formulas and stops carry position 0.
  if (outcome.kind == Outcome::Error) {
    ASSERT_EQ(shifted.position, outcome.position + 1);
  }
}

// --- generators ----------------------------------------------------------------------------

std::string random_bytes(Random& rng) {
  // The length is 0 to 47 bytes, and any byte value including NUL may occur.
  std::string s(rng.below(48), '\0');
  for (char& c : s) c = static_cast<char>(rng.below(256));
  return s;
}

char32_t random_code_point(Random& rng) {
  static constexpr char32_t interesting[] = {
      0x09,   0x0a,   0x0d,   0x20,   0x85,   0xa0,   0x1680, 0x2000,  0x200a,   0x2028,
      0x2029, 0x202f, 0x205f, 0x3000, 0xe9,   0x3b1,  0x5d0,  0x663,   0x901f,   0x5ea6,
      0x2160, 0xb2,   0x300,  0x200b, 0xfeff, 0xfffd, 0x20ac, 0x1f600, 0x10ffff, 0x7f,
      0x00,   0x1b,   0xad,   0x2227, 0xac,   0x2192, 0xff10, 0x1d7ce, 0x16ee,   0xe0001,
  };
  // Four equally likely branches: a fixed list, printable ASCII, code points below 0x800, and any
  // scalar value.
  switch (rng.below(4)) {
    case 0:
      return rng.pick(interesting);
    case 1:
      // The values 0x20 to 0x7e.
      return static_cast<char32_t>(0x20 + rng.below(0x5f));  // printable ASCII
    case 2:
      // Code points below 0x800 encode in one or two UTF-8 bytes.
      return static_cast<char32_t>(rng.below(0x800));
    default: {
      char32_t c = static_cast<char32_t>(rng.below(0x110000));
      // Surrogates have no UTF-8 encoding, so they are replaced with a fixed code point to keep
      // the output valid.
      if (c >= 0xd800 && c <= 0xdfff) c = 0x41;
      return c;
    }
  }
}

// Up to 31 code points, so the result is valid UTF-8 of varying byte length.
std::string random_utf8(Random& rng) {
  std::string s;
  const std::size_t n = rng.below(32);
  for (std::size_t i = 0; i < n; ++i) unicode::append_utf8(s, random_code_point(rng));
  return s;
}

// A mix of valid syntax, keyword spellings, near-keywords, lone bytes that are not UTF-8, and
// numbers too large for a Duration.
const char* const tokens[] = {
    "x",
    "y1",
    "_v",
    "\u00e9t\u00e9",
    "\u901f\u5ea6",
    " ",
    "  ",
    "\u00a0",
    "\t",
    "(",
    ")",
    "[",
    "]",
    ",",
    "!",
    "not",
    "&&",
    "||",
    "->",
    "and",
    "or",
    "implies",
    "U[",
    "U",
    "until[",
    "until",
    "F",
    "G",
    "eventually",
    "globally",
    "true",
    "false",
    ">",
    "<",
    ">=",
    "<=",
    "==",
    "!=",
    "$",
    "-",
    ".",
    "0",
    "5",
    "1.5",
    "-0",
    ".25",
    "1e5",
    "\xff",
    "\xc3",
    "oracle",
    "or2",
    "True",
    "=",
    "&",
    "|",
    "\"",
    "'",
    "\\",
    "99999999999999999999999",
    "0.000000001",
    "18446744073709551616",
};

// Up to 23 tokens. Tokens are glued together without a space 60 percent of the time, which
// exercises keyword boundaries such as "or" followed by "x".
std::string token_soup(Random& rng) {
  std::string s;
  const std::size_t n = rng.below(24);
  for (std::size_t i = 0; i < n; ++i) {
    s += rng.pick(tokens);
    if (rng.chance(40)) s += ' ';
  }
  return s;
}

// Random formula trees and their rendering in the input language.

const char* const signal_names[] = {
    "x",
    "y",
    "speed_2",
    "_a",
    "and",
    "or",
    "implies",
    "until",
    "True",
    "always",
    "oracle",
    "U",
    "vitesse_\u00e9",
    "\u901f\u5ea6",
    "x\u0663",
    "\u03b1\u03b2",
};
// Several of these names spell keywords or constants. The parser must still read them as variable
// names after a comparison operator.
const char* const variable_names[] = {"lim", "F", "true", "not", "v_\u00e9", "G2", "inf"};

// Four branches: fixed edge values, multiples of 1/8 in [-125, 125], thousandths in [0, 1000), and
// random finite bit patterns.
double random_constant(Random& rng) {
  static constexpr double fixed[] = {
      0.0,
      -0.0,
      1.0,
      -2.5,
      0.1,
      0.3,
      1e21,
      1e-7,
      123.456,
      5e-324,
      1.7976931348623157e308,
      -1e300,
      2.5e-5,
      9007199254740993.0,
  };
  switch (rng.below(4)) {
    case 0:
      return rng.pick(fixed);
    case 1:
      // below(2001) - 1000 ranges over -1000 to 1000. Dividing by 8 gives steps of 0.125, which
      // are exact in binary.
      return static_cast<double>(static_cast<long long>(rng.below(2001)) - 1000) / 8.0;
    case 2:
      return static_cast<double>(rng.below(1'000'000)) / 1000.0;
    default: {
      double d;
      do {
        // Any 64-bit pattern is read as a double. NaN and infinities are redrawn so that every
        // constant stays finite.
        const std::uint64_t bits = rng.next();
        std::memcpy(&d, &bits, sizeof d);
      } while (!std::isfinite(d));
      return d;
    }
  }
}

// Half the bounds come from the table. The rest are multiples of 0.125 s up to 79999 * 0.125 =
// 9999.875 s.
Duration random_bound(Random& rng) {
  static constexpr double fixed[] = {0.0, 0.5, 1.0, 0.1, 0.3, 1e-9, 2.25, 1e6, 86400.0};
  if (rng.chance(50)) return Duration::from_secs_f64(rng.pick(fixed));
  return Duration::from_secs_f64(static_cast<double>(rng.below(80'000)) * 0.125);
}

TimeInterval random_interval(Random& rng) {
  Duration a = random_bound(rng);
  Duration b = random_bound(rng);
  // The bounds are ordered because the parser rejects a start greater than the end.
  if (b < a) std::swap(a, b);
  return {a, b};
}

// With no budget left, only leaf kinds 0 to 5 are drawn. Each sub() lowers the budget by 1 to 3,
// so a starting budget b gives depth at most b + 1; the test's largest budget of 8 gives 9.
FormulaPtr random_tree(Random& rng, int budget) {
  const std::size_t kind = budget <= 0 ? rng.below(6) : rng.below(13);
  const auto sub = [&] { return random_tree(rng, budget - 1 - static_cast<int>(rng.below(3))); };
  // A signal name is drawn for every node, even non-comparisons, so the random sequence does not
  // depend on the kind chosen.
  const Name signal = intern(rng.pick(signal_names));
  switch (kind) {
    case 0:
      return F::greater_than(signal, random_constant(rng));
    case 1:
      return F::less_than(signal, random_constant(rng));
    case 2:
      return F::greater_than_var(signal, intern(rng.pick(variable_names)));
    case 3:
      return F::less_than_var(signal, intern(rng.pick(variable_names)));
    case 4:
      return F::true_();
    case 5:
      return F::false_();
    case 6: {
      // The left child is built first into a variable. C++ leaves the order of argument evaluation
      // unspecified, so writing and_(sub(), sub()) could draw differently across compilers.
      FormulaPtr left = sub();
      return F::and_(std::move(left), sub());
    }
    case 7: {
      FormulaPtr left = sub();
      return F::or_(std::move(left), sub());
    }
    case 8:
      return F::not_(sub());
    case 9: {
      FormulaPtr left = sub();
      return F::implies(std::move(left), sub());
    }
    case 10:
      return F::eventually(random_interval(rng), sub());
    case 11:
      return F::globally(random_interval(rng), sub());
    default: {
      FormulaPtr left = sub();
      return F::until(random_interval(rng), std::move(left), sub());
    }
  }
}

// Writes a tree as input text with random whitespace, symbol or keyword spellings, extra
// parentheses and comparison shorthands, all of which must parse back to the same printed form.
class Renderer {
 public:
  // Holds a reference to the caller's generator, so the renderer must not outlive it.
  explicit Renderer(Random& rng) : rng_(rng) {}

  std::string render(const F& f) {
    std::string out;
    write(out, f);
    return out;
  }

 private:
  // 30 percent of calls add one whitespace character, including non-ASCII characters that the
  // parser treats as whitespace.
  void space(std::string& out) {
    static const char* const spaces[] = {" ", "  ", "\t", "\n", "\u00a0", "\u3000", "\u2003"};
    if (rng_.chance(30)) out += rng_.pick(spaces);
  }
  // A separator where a keyword needs a boundary: always some whitespace.
  void gap(std::string& out) {
    // The plain space guarantees a boundary even when space() adds nothing.
    out += ' ';
    space(out);
  }
  void number(std::string& out, double v) {
    space(out);
    // Uses write_plain_number from text_forms for the number's text, after optional whitespace.
    write_plain_number(out, v);
  }
  void interval(std::string& out, const TimeInterval& i) {
    out += '[';
    // Bounds are written in seconds as doubles, which the parser reads back into a Duration.
    number(out, i.start.as_secs_f64());
    space(out);
    out += ',';
    number(out, i.end.as_secs_f64());
    space(out);
    out += ']';
  }
  // Every operand is parenthesised, so precedence and associativity can never change the tree. The
  // rare doubled pair checks that extra parentheses add no node.
  void group(std::string& out, const F& f) {
    space(out);
    out += '(';
    if (rng_.chance(5)) {
      out += '(';
      write(out, f);
      out += ')';
    } else {
      write(out, f);
    }
    space(out);
    out += ')';
    space(out);
  }
  // Symbols cannot merge with neighbouring names, but keywords could, so keywords get gaps on both
  // sides.
  void op(std::string& out, const char* symbol, const char* keyword) {
    if (rng_.chance(50)) {
      out += symbol;
    } else {
      gap(out);
      out += keyword;
      gap(out);
    }
  }
  void variable(std::string& out, Name name) {
    // Three spellings of a variable: "$name", "$ name", and a bare name after a space.
    switch (rng_.below(3)) {
      case 0:
        out += '$';
        break;
      case 1:
        out += "$ ";
        break;
      default:  // a bare name is read as a variable too
        out += ' ';
        break;
    }
    out += name.view();
  }
  void comparison(std::string& out, Name signal, const char* op) {
    space(out);
    out += signal.view();
    space(out);
    out += op;
    space(out);
  }
  // Renders Not(LessThan) as >=, Not(GreaterThan) as <=, and the == expansion as ==.
  bool shorthand(std::string& out, const F& f) {
    if (rng_.chance(50)) return false;
    if (const auto* n = std::get_if<F::Not>(&f.node())) {
      if (const auto* lt = std::get_if<F::LessThan>(&n->child->node())) {
        comparison(out, lt->signal, ">=");
        number(out, lt->value);
        return true;
      }
      if (const auto* gt = std::get_if<F::GreaterThanVar>(&n->child->node())) {
        comparison(out, gt->signal, "<=");
        variable(out, gt->variable);
        return true;
      }
    }
    return false;
  }

  // Tries a shorthand first; otherwise renders the node's alternative.
  void write(std::string& out, const F& f) {
    if (shorthand(out, f)) return;
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, F::GreaterThan>) {
            comparison(out, n.signal, ">");
            number(out, n.value);
          } else if constexpr (std::is_same_v<T, F::LessThan>) {
            comparison(out, n.signal, "<");
            number(out, n.value);
          } else if constexpr (std::is_same_v<T, F::GreaterThanVar>) {
            comparison(out, n.signal, ">");
            variable(out, n.variable);
          } else if constexpr (std::is_same_v<T, F::LessThanVar>) {
            comparison(out, n.signal, "<");
            variable(out, n.variable);
          } else if constexpr (std::is_same_v<T, F::True>) {
            space(out);
            out += "true";
            space(out);
          } else if constexpr (std::is_same_v<T, F::False>) {
            space(out);
            out += "false";
            space(out);
          } else if constexpr (std::is_same_v<T, F::And>) {
            group(out, *n.left);
            op(out, "&&", "and");
            group(out, *n.right);
          } else if constexpr (std::is_same_v<T, F::Or>) {
            group(out, *n.left);
            op(out, "||", "or");
            group(out, *n.right);
          } else if constexpr (std::is_same_v<T, F::Implies>) {
            group(out, *n.left);
            op(out, "->", "implies");
            group(out, *n.right);
          } else if constexpr (std::is_same_v<T, F::Not>) {
            // "!" needs no gap. "not" always gets a gap before it and sometimes after it, since
            // "not(" also reads as negation.
            switch (rng_.below(3)) {
              case 0:
                out += '!';
                break;
              case 1:
                gap(out);
                out += "not";
                break;
              default:
                gap(out);
                out += "not";
                gap(out);
                break;
            }
            group(out, *n.child);
          } else if constexpr (std::is_same_v<T, F::Eventually> || std::is_same_v<T, F::Globally>) {
            constexpr bool eventually = std::is_same_v<T, F::Eventually>;
            gap(out);
            // The leading gap keeps the short keywords F and G from joining a preceding name.
            out += rng_.chance(50) ? (eventually ? "F" : "G")
                                   : (eventually ? "eventually" : "globally");
            space(out);
            interval(out, n.interval);
            group(out, *n.child);
          } else {  // Until
            group(out, *n.left);
            // "U" directly follows the left group's ")", while " until" brings its own space. In
            // both cases the interval follows with no space.
            out += rng_.chance(50) ? "U" : " until";
            interval(out, n.interval);
            group(out, *n.right);
          }
        },
        f.node());
  }

  // Shared with the test loop, so rendering consumes draws from the same sequence as the other
  // generators.
  Random& rng_;
};

// Applies 1 to 4 random edits to a copy. The result may be unbalanced, cut mid-character, or no
// longer valid UTF-8.
std::string mutate(Random& rng, std::string s) {
  const std::size_t edits = 1 + rng.below(4);
  for (std::size_t i = 0; i < edits; ++i) {
    // at ranges from 0 to size inclusive, so inserts and truncation can act at the very end.
    const std::size_t at = s.empty() ? 0 : rng.below(s.size() + 1);
    switch (rng.below(6)) {
      case 0:  // delete a byte range
        // erase clamps the count at the end of the string.
        if (!s.empty() && at < s.size()) s.erase(at, 1 + rng.below(4));
        break;
      case 1:  // insert a token
        s.insert(at, rng.pick(tokens));
        break;
      case 2:  // replace a byte with a random one
        if (at < s.size()) s[at] = static_cast<char>(rng.below(256));
        break;
      case 3:  // duplicate a slice
        // Copies up to 16 bytes starting at at and inserts them before the same spot.
        if (at < s.size()) s.insert(at, s.substr(at, 1 + rng.below(16)));
        break;
      case 4:  // truncate
        s.resize(at);
        break;
      default:  // swap two bytes
        // The two indices may coincide, leaving the string unchanged.
        if (s.size() >= 2) std::swap(s[rng.below(s.size())], s[rng.below(s.size())]);
        break;
    }
  }
  return s;
}

// Deep and mixed nesting around the limit, closed or not.
std::string deep_nesting(Random& rng) {
  // Each opener adds at least one nesting level. Those with "(" also need a closer.
  static const char* const openers[] = {"(",  "!",     "not ",      "F[0,1](",   "G[0, 2] (",
                                        "!(", "not (", "x > 1 && ", "x > 1 -> ", "(x > 1 U[0,1] "};
  // 900 to 1149 openers, around the depth limit of 1000, so some texts parse and others are
  // refused.
  const std::size_t n = 900 + rng.below(250);
  std::string s;
  std::vector<char> closers;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view opener = rng.pick(openers);
    s += opener;
    for (char c : opener) {
      // One ")" is recorded for each "(", then emitted in reverse order.
      if (c == '(') closers.push_back(')');
    }
    if (rng.chance(3)) s += rng.pick(tokens);
  }
  s += rng.chance(50) ? "x > 1" : "y == $z";
  // In 20 percent of texts the parentheses are left open, so the text ends mid-formula.
  if (rng.chance(80)) {
    while (!closers.empty()) {
      s += closers.back();
      closers.pop_back();
      // Conjunctions inserted among the closers add binary nodes at varying depths.
      if (rng.chance(5)) s += " && y < 2";
    }
  }
  return s;
}

// Long left-associative chains around the limit.
std::string long_chain(Random& rng) {
  // Mixes left-associative operators with "->" and Until.
  static const char* const ops[] = {" && ", " || ", " and ", "->", " U[0,1] ", " or "};
  // 990 to 1009 operators, so chains fall on both sides of the depth limit.
  const std::size_t n = 990 + rng.below(20);
  std::string s = "x > 1";
  for (std::size_t i = 0; i < n; ++i) {
    s += rng.pick(ops);
    // An occasional negated operand adds one more level.
    s += rng.chance(10) ? "!y > 2" : "y > 2";
  }
  return s;
}

TEST(ParserFuzz, RandomInputsNeverCrashAndKeepTheProperties) {
  const auto start = std::chrono::steady_clock::now();
  // A fixed seed makes every run draw the same inputs.
  Random rng(0x5eed'c0de'2026'0003ULL);
  Stats stats;
  // 3000 rounds by default, multiplied by KORVO_PARSER_FUZZ_SCALE.
  const std::size_t rounds = 3000 * scale();
  for (std::size_t round = 0; round < rounds; ++round) {
    check(random_bytes(rng), stats);
    check(random_utf8(rng), stats);
    check(token_soup(rng), stats);
    check(token_soup(rng) + random_utf8(rng), stats);

    // The budget is 0 to 8, so the tree's depth is at most 9.
    const FormulaPtr tree = random_tree(rng, static_cast<int>(rng.below(9)));
    Renderer renderer(rng);
    const std::string text = renderer.render(*tree);
    check(text, stats);
    // Unlike arbitrary input, rendered text must parse, and to the same printed form and depth as
    // the generated tree.
    const Outcome back = run(text);
    ASSERT_EQ(back.kind, Outcome::Formula) << text << "\n" << back.text << " at " << back.position;
    ASSERT_EQ(back.text, tree->to_string()) << text;
    ASSERT_EQ(back.depth, tree->depth()) << text;
    // Three mutations of valid text probe inputs that are nearly well formed.
    for (int i = 0; i < 3; ++i) check(mutate(rng, text), stats);

    // The long nesting and chain inputs are costly, so they run only every hundredth round.
    if (round % 100 == 0) {
      check(deep_nesting(rng), stats);
      check(long_chain(rng), stats);
    }
    // Stops the loop once an ASSERT inside check has failed, since that ASSERT only returned from
    // check.
    if (::testing::Test::HasFatalFailure()) return;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("parser fuzz: %zu inputs (%zu formulas, %zu errors, %zu stops) in %.2f s\n",
              stats.inputs, stats.formulas, stats.errors, stats.stops, seconds);
  // Every kind of outcome occurred.
  EXPECT_GT(stats.formulas, stats.inputs / 10);
  // At least one input in ten must be refused with a ParseError.
  EXPECT_GT(stats.errors, stats.inputs / 10);
  // Stops come from oversized bound tokens landing inside intervals, so at least one must occur.
  EXPECT_GT(stats.stops, 0u);
}

}  // namespace
}  // namespace korvo
