/*
 * Turns formula text into a FormulaDefinition tree by recursive descent, from the loosest level to
 * the tightest: implication, or, and, until, unary, primary. On error, fail() records the message
 * and byte position in error_, and the level method returns a null pointer or false. The wrappers
 * then turn that into a ParseResult. enclosing_ and open_parens_ count the levels open around the
 * current point and, with depth_fits, bound the depth of the tree. stack_guard::ensure checks
 * stack room on the recursive path. Positions are byte offsets, and non-ASCII text is decoded as
 * UTF-8.
 */
#include "korvo/parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "korvo/stack_guard.hpp"
#include "korvo/text_forms.hpp"
#include "unicode.hpp"

namespace korvo {

namespace {

using F = FormulaDefinition;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Identifier classes by Unicode property. scan_identifier decides the ASCII case inline and calls
// these only for other characters.
bool starts_identifier(char32_t c) { return c == '_' || unicode::is_alphabetic(c); }
bool continues_identifier(char32_t c) {
  return c == '_' || unicode::is_alphabetic(c) || unicode::is_numeric(c);
}

// RAII increment of a nesting counter for the extent of one recursive descent.
class Nested {
 public:
  explicit Nested(std::size_t& counter) : counter_(counter) { ++counter_; }
  ~Nested() { --counter_; }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

 private:
  std::size_t& counter_;
};

}  // namespace

std::string ParseError::fmt() const {
  return "Parse error at position " + std::to_string(position) + ": " + message;
}

ParseResult parse_formula(std::string_view text) { return Parser(text).parse(); }

// Built once on first use and shared by every nesting failure.
const std::string& Parser::nesting_error_message() {
  static const std::string message =
      "Formula is nested too deeply (maximum depth " + std::to_string(max_formula_depth) + ")";
  return message;
}

// Returns nullptr so level methods can write return fail(...) directly.
std::nullptr_t Parser::fail(std::string message, std::size_t at) {
  error_ = ParseError{std::move(message), at};
  return nullptr;
}

std::nullptr_t Parser::fail_nesting(std::size_t at) { return fail(nesting_error_message(), at); }

// The stored error is moved out, so it is meant to be taken once per failure.
ParseResult Parser::wrap(FormulaPtr formula) {
  if (formula) return formula;
  return std::move(error_);
}

template <class T>
Parser::Result<T> Parser::wrap(bool ok, T value) {
  if (ok) return value;
  return std::move(error_);
}

// ---------------------------------------------------------------------------------------------
// Characters

Parser::Char Parser::char_at(std::size_t at) const {
  // ASCII bytes stand for themselves, and other bytes are decoded as UTF-8. A byte that starts no
  // valid sequence maps to invalid_byte_base plus its value, with size 1, so callers can tell it
  // apart by comparing with invalid_byte_base.
  const unsigned char byte = static_cast<unsigned char>(input_[at]);
  if (byte < 0x80) return {byte, 1};
  std::size_t end = at;
  if (const std::optional<char32_t> c = unicode::decode_utf8(input_, end)) return {*c, end - at};
  return {invalid_byte_base + byte, 1};
}

void Parser::skip_whitespace_slow() {
  while (pos_ < input_.size()) {
    const unsigned char byte = static_cast<unsigned char>(input_[pos_]);
    // Accepts the ASCII space and the controls from tab through carriage return. Any other ASCII
    // byte ends the run without decoding.
    if (byte == ' ' || (byte >= 0x09 && byte <= 0x0d)) {
      ++pos_;
      continue;
    }
    if (byte < 0x80) return;
    const Char c = char_at(pos_);
    if (!unicode::is_white_space(c.code)) return;
    pos_ += c.size;
  }
}

std::optional<char32_t> Parser::peek() const {
  if (pos_ >= input_.size()) return std::nullopt;
  return char_at(pos_).code;
}

// ---------------------------------------------------------------------------------------------
// Tokens

std::string Parser::expected_message(char c) const {
  // The message reads Expected 'c', found None at the end of input, or found Some(...) around the
  // character in debug form.
  std::string message = "Expected '";
  message += c;
  message += "', found ";
  if (pos_ >= input_.size()) {
    message += "None";
    return message;
  }
  message += "Some(";
  const char32_t found = char_at(pos_).code;
  // An invalid byte is written as a one-byte debug string. Its first and last characters are then
  // replaced by single quotes.
  if (found < invalid_byte_base) {
    write_debug_char(message, found);
  } else {
    std::string quoted;
    write_debug_string(quoted, input_.substr(pos_, 1));  // "\x{..}"
    message += '\'';
    message.append(quoted, 1, quoted.size() - 2);
    message += '\'';
  }
  message += ')';
  return message;
}

bool Parser::expect_char(char c) {
  skip_whitespace();
  if (at_char(c)) {
    ++pos_;
    return true;
  }
  fail(expected_message(c), pos_);
  return false;
}

std::optional<ParseError> Parser::consume_char(char c) {
  if (expect_char(c)) return std::nullopt;
  return std::move(error_);
}

bool Parser::try_consume_keyword(std::string_view word) {
  skip_whitespace();
  if (!starts_with(word)) return false;
  const std::size_t after = pos_ + word.size();
  // The keyword must end at a non-identifier character, so or does not match the start of orange.
  if (after < input_.size() && continues_identifier(char_at(after).code)) return false;
  pos_ = after;
  return true;
}

std::optional<std::string_view> Parser::scan_identifier() {
  const std::size_t start = pos_;
  std::size_t end = pos_;
  while (end < input_.size()) {
    const bool first = end == start;
    const unsigned char byte = static_cast<unsigned char>(input_[end]);
    if (byte < 0x80) {
      // Or-ing 0x20 maps A-Z onto a-z and leaves no other ASCII byte in that range. Digits are
      // accepted only after the first character.
      const bool accepted = byte == '_' || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') ||
                            (!first && is_ascii_digit(static_cast<char>(byte)));
      if (!accepted) break;
      ++end;
    } else {
      const Char c = char_at(end);
      if (!(first ? starts_identifier(c.code) : continues_identifier(c.code))) break;
      end += c.size;
    }
  }
  if (end == start) return std::nullopt;
  pos_ = end;
  return input_.substr(start, end - start);
}

std::optional<double> Parser::scan_number() {
  const std::size_t start = pos_;
  std::size_t end = pos_;
  const auto digits = [&] {
    const std::size_t from = end;
    while (end < input_.size() && is_ascii_digit(input_[end])) ++end;
    return end - from;
  };
  const bool negative = end < input_.size() && input_[end] == '-';
  if (negative) ++end;
  const std::size_t integer_start = end;
  std::size_t digit_count = digits();
  const std::size_t integer_end = end;
  if (end < input_.size() && input_[end] == '.') {
    ++end;
    digit_count += digits();
  }
  // A lone - or . has no digit, so the result is nullopt and pos_ is not moved.
  if (digit_count == 0) return std::nullopt;

  // The text is "-"? digits ("." digits?)? with at least one digit, which from_chars reads as
  // the nearest double. It reports out-of-range only when that nearest double is an infinity
  // (a non-zero integer part) or a zero (a tiny fraction), without storing a value.
  double value = 0.0;
  const std::from_chars_result result =
      std::from_chars(input_.data() + start, input_.data() + end, value, std::chars_format::fixed);
  if (result.ec == std::errc::result_out_of_range) {
    const std::string_view integer = input_.substr(integer_start, integer_end - integer_start);
    // An empty or all-zero integer part counts as tiny. For example, 400 nines give +infinity, and
    // -0. followed by 400 zeros and a 1 gives -0.0.
    const bool huge = integer.find_first_not_of('0') != std::string_view::npos;
    value = huge ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  }
  pos_ = end;
  return value;
}

bool Parser::identifier(std::string_view& out) {
  skip_whitespace();
  if (const std::optional<std::string_view> name = scan_identifier()) {
    out = *name;
    return true;
  }
  fail("Expected identifier", pos_);
  return false;
}

bool Parser::number(double& out) {
  skip_whitespace();
  if (const std::optional<double> value = scan_number()) {
    out = *value;
    return true;
  }
  fail("Expected number", pos_);
  return false;
}

bool Parser::interval(TimeInterval& out) {
  double first = 0.0;
  double last = 0.0;
  if (!expect_char('[') || !number(first) || !expect_char(',') || !number(last) ||
      !expect_char(']')) {
    return false;
  }
  // A negative bound is reported before the order check, so [-1,-2] gives the non-negative
  // message. Both errors point just past the closing bracket.
  if (std::min(first, last) < 0.0) {
    fail("Time interval bounds must be non-negative", pos_);
    return false;
  }
  if (first > last) {
    std::string message = "Invalid interval: start (";
    write_plain_number(message, first);
    message += ") > end (";
    write_plain_number(message, last);
    message += ')';
    fail(std::move(message), pos_);
    return false;
  }
  // Bounds of 2^64 s or more stop the call here (start first).
  out.start = Duration::from_secs_f64(first);
  out.end = Duration::from_secs_f64(last);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Levels

ParseResult Parser::parse() {
  // Position and counters are reset, so each call parses the whole input afresh.
  pos_ = 0;
  enclosing_ = 0;
  open_parens_ = 0;
  FormulaPtr formula = implication();
  if (!formula) return std::move(error_);
  skip_whitespace();
  // Anything other than whitespace left after the outermost formula is an error quoting the rest
  // of the input.
  if (pos_ < input_.size()) {
    std::string message = "Unexpected trailing characters: '";
    message += input_.substr(pos_);
    message += '\'';
    return ParseError{std::move(message), pos_};
  }
  return formula;
}

std::optional<std::size_t> Parser::consume_operator(std::string_view symbol,
                                                    std::string_view word) {
  skip_whitespace();
  // The position after whitespace is what nesting errors report.
  const std::size_t at = pos_;
  // A symbol matches without a boundary check, while a word must end at a non-identifier
  // character.
  if (starts_with(symbol)) {
    pos_ += symbol.size();
  } else if (!try_consume_keyword(word)) {
    return std::nullopt;
  }
  return at;
}

FormulaPtr Parser::implication() {
  // Every cycle of the recursion passes through this level or the unary one.
  stack_guard::ensure();
  // The or-level: and-levels joined by "||" or "or", left-associative.
  FormulaPtr left = and_level();
  if (!left) return nullptr;
  for (;;) {
    const std::optional<std::size_t> at = consume_operator("||", "or");
    if (!at) break;
    // The new node sits one level above left. enclosing_ is raised only while the right operand is
    // parsed, and drops back when nested leaves scope.
    if (!depth_fits(left->depth() + 1)) return fail_nesting(*at);
    Nested nested(enclosing_);
    FormulaPtr right = and_level();
    if (!right) return nullptr;
    // Left-associative: a || b || c becomes or_(or_(a, b), c).
    left = F::or_(std::move(left), std::move(right));
  }

  // The implication: right-associative, so its right side is a whole implication.
  const std::optional<std::size_t> at = consume_operator("->", "implies");
  if (!at) return left;
  if (!depth_fits(left->depth() + 1)) return fail_nesting(*at);
  Nested nested(enclosing_);
  // a -> b -> c becomes implies(a, implies(b, c)). Since or binds tighter, a || b -> c is
  // implies(or_(a, b), c).
  FormulaPtr right = implication();
  if (!right) return nullptr;
  return F::implies(std::move(left), std::move(right));
}

FormulaPtr Parser::and_level() {
  // and binds tighter than or, and until binds tighter than and.
  FormulaPtr left = until_level();
  if (!left) return nullptr;
  for (;;) {
    const std::optional<std::size_t> at = consume_operator("&&", "and");
    if (!at) return left;
    if (!depth_fits(left->depth() + 1)) return fail_nesting(*at);
    Nested nested(enclosing_);
    FormulaPtr right = until_level();
    if (!right) return nullptr;
    left = F::and_(std::move(left), std::move(right));
  }
}

FormulaPtr Parser::until_level() {
  FormulaPtr left = unary();
  if (!left) return nullptr;
  for (;;) {
    skip_whitespace();
    const std::size_t at = pos_;
    // Only "U" or "until" is consumed here; the "[" belongs to the interval.
    if (starts_with("U[")) {
      pos_ += 1;
    } else if (starts_with("until[")) {
      pos_ += 5;
    } else {
      return left;
    }
    if (!depth_fits(left->depth() + 1)) return fail_nesting(at);
    TimeInterval window;
    if (!interval(window)) return nullptr;
    Nested nested(enclosing_);
    // The right operand is unary, so a U[0,1] b && c is and_(until(a, b), c), and chains are
    // left-associative.
    FormulaPtr right = unary();
    if (!right) return nullptr;
    left = F::until(window, std::move(left), std::move(right));
  }
}

FormulaPtr Parser::unary() {
  stack_guard::ensure();
  skip_whitespace();
  const std::size_t start = pos_;
  if (at_char('!')) {
    // The Not and at least one node below it.
    if (!depth_fits(2)) return fail_nesting(start);
    ++pos_;
    Nested nested(enclosing_);
    // ! binds one unary operand, so !a && b is and_(not_(a), b).
    FormulaPtr child = unary();
    if (!child) return nullptr;
    return F::not_(std::move(child));
  }

  // The whole identifier is scanned before keywords are compared, so Foo or notable is a signal
  // name rather than F or not.
  const std::optional<std::string_view> word = scan_identifier();
  if (!word) return primary();
  if (*word == "F" || *word == "eventually") return temporal(start, true);
  if (*word == "G" || *word == "globally") return temporal(start, false);
  if (*word == "not") return negation(start);
  if (*word == "true") return F::true_();
  if (*word == "false") return F::false_();
  return comparison(*word, start);
}

// The form is F[a,b](formula): an interval, then a parenthesised full formula. Whitespace may
// precede each token.
FormulaPtr Parser::temporal(std::size_t start, bool eventually) {
  if (!depth_fits(2)) return fail_nesting(start);
  TimeInterval window;
  if (!interval(window) || !expect_char('(')) return nullptr;
  Nested nested(enclosing_);
  FormulaPtr child = implication();
  if (!child || !expect_char(')')) return nullptr;
  return eventually ? F::eventually(window, std::move(child))
                    : F::globally(window, std::move(child));
}

FormulaPtr Parser::negation(std::size_t start) {
  if (!depth_fits(2)) return fail_nesting(start);
  Nested nested(enclosing_);
  skip_whitespace();
  // not followed by ( takes a whole implication up to the matching ). Otherwise it binds one unary
  // operand, like !.
  if (!at_char('(')) {
    FormulaPtr child = unary();
    if (!child) return nullptr;
    return F::not_(std::move(child));
  }
  ++pos_;
  FormulaPtr child = implication();
  if (!child || !expect_char(')')) return nullptr;
  return F::not_(std::move(child));
}

FormulaPtr Parser::comparison(std::string_view signal_text, std::size_t start) {
  skip_whitespace();
  const std::size_t at = pos_;
  Comparison op;
  // Two-character operators are tried first, so >= is not read as > followed by =.
  if (starts_with("==")) {
    op = Comparison::Equal;
  } else if (starts_with(">=")) {
    op = Comparison::AtLeast;
  } else if (starts_with("<=")) {
    op = Comparison::AtMost;
  } else if (at_char('>')) {
    op = Comparison::Greater;
  } else if (at_char('<')) {
    op = Comparison::Less;
  } else {
    // A bare name is no formula: the primary reports its first character.
    pos_ = start;
    return primary();
  }
  const bool single = op == Comparison::Greater || op == Comparison::Less;
  pos_ += single ? 1 : 2;
  const Name signal = intern(signal_text);
  // >= and <= expand to a Not over a comparison (depth 2), == to an And of two (depth 3).
  if (!depth_fits(op == Comparison::Equal ? 3 : single ? 1 : 2)) return fail_nesting(at);

  // Right-hand side: "$" and a variable name, a number, or else a bare variable name.
  skip_whitespace();
  std::optional<Name> variable;
  double constant = 0.0;
  // After $ the right side must be a name, so $5 fails because a name cannot start with a digit.
  const bool dollar = at_char('$');
  if (dollar) ++pos_;
  // A failed number leaves pos_ where it was, for the identifier.
  const std::optional<double> value = dollar ? std::nullopt : scan_number();
  if (value) {
    constant = *value;
  } else {
    std::string_view name;
    // A right side that is neither a number nor a name, such as -y, fails here at its first
    // character.
    if (!identifier(name)) return nullptr;
    variable = intern(name);
  }

  const auto greater = [&] {
    return variable ? F::greater_than_var(signal, *variable) : F::greater_than(signal, constant);
  };
  const auto less = [&] {
    return variable ? F::less_than_var(signal, *variable) : F::less_than(signal, constant);
  };
  switch (op) {
    case Comparison::Greater:
      return greater();
    case Comparison::Less:
      return less();
    // x >= 3 becomes not_(x < 3), and x <= 3 becomes not_(x > 3).
    case Comparison::AtLeast:
      return F::not_(less());
    case Comparison::AtMost:
      return F::not_(greater());
    case Comparison::Equal:
      break;
  }
  // x == 3 becomes and_(not_(x < 3), not_(x > 3)).
  FormulaPtr at_least = F::not_(less());
  return F::and_(std::move(at_least), F::not_(greater()));
}

// ---------------------------------------------------------------------------------------------
// Primary

FormulaPtr Parser::primary() {
  skip_whitespace();
  if (at_char('(')) {
    // Parentheses add no node, so they are counted apart from enclosing_, with at most
    // max_formula_depth open at once.
    if (open_parens_ >= max_formula_depth) return fail_nesting(pos_);
    Nested nested(open_parens_);
    ++pos_;
    FormulaPtr inner = implication();
    if (!inner || !expect_char(')')) return nullptr;
    return inner;
  }
  // The token shown is one whole character, or the words end of input.
  std::string message = "Unexpected token: ";
  if (pos_ >= input_.size()) {
    write_debug_string(message, "end of input");
  } else {
    write_debug_string(message, input_.substr(pos_, char_at(pos_).size));
  }
  return fail(std::move(message), pos_);
}

// ---------------------------------------------------------------------------------------------
// Public level operations

ParseResult Parser::parse_implication() { return wrap(implication()); }
// These entries parse a single level from the current position, without the reset or the
// trailing-text check of parse().
ParseResult Parser::parse_and() { return wrap(and_level()); }
ParseResult Parser::parse_until() { return wrap(until_level()); }
ParseResult Parser::parse_unary() { return wrap(unary()); }
ParseResult Parser::parse_primary() { return wrap(primary()); }

// The interval, number and identifier results carry a value only when the parse succeeded.
Parser::Result<TimeInterval> Parser::parse_interval() {
  TimeInterval out;
  const bool ok = interval(out);
  return wrap(ok, out);
}

Parser::Result<double> Parser::parse_number() {
  double out = 0.0;
  const bool ok = number(out);
  return wrap(ok, out);
}

Parser::Result<std::string_view> Parser::parse_identifier() {
  std::string_view out;
  const bool ok = identifier(out);
  return wrap(ok, out);
}

}  // namespace korvo
