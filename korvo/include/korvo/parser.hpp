// The formula-language parser: text to FormulaDefinition, or the first error with its byte
// position.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvo/formula_definition.hpp"

namespace korvo {

struct ParseError {
  std::string message;
  // Byte offset into the UTF-8 input.
  std::size_t position = 0;

  // "Parse error at position {}: {}".
  std::string fmt() const;
};

using ParseResult = std::variant<FormulaPtr, ParseError>;

// Parses the whole text. Bounds of 2^64 seconds or more stop the call (see Duration). A
// nesting that the calling thread's stack cannot hold throws StackExhausted (stack_guard.hpp).
ParseResult parse_formula(std::string_view text);

// The hand-written recursive-descent parser behind `parse_formula`, one object per parse.
//
// There is no tokenizer: every level skips whitespace and looks at the raw text. Positions are
// byte offsets and always lie on a character boundary. The level operations return a value or
// the first `ParseError`; after an error the parser's state has no further meaning.
//
// Nesting is bounded so that neither the parser nor the recursive operations on the resulting
// tree can exhaust the stack: a node whose tree would exceed `max_formula_depth` is refused as
// soon as that is certain (at the operator token that would pass the limit), and so is a
// parenthesis that would open more than `max_formula_depth` at once. Both errors carry
// `nesting_error_message()`. Within those limits, each level of the recursion also checks the
// thread's stack and throws StackExhausted where it cannot hold more.
class Parser {
 public:
  template <class T>
  using Result = std::variant<T, ParseError>;

  // `peek` reports a byte that does not start a valid UTF-8 sequence as this value plus the
  // byte: above U+10FFFF, so it is neither whitespace, alphabetic nor numeric.
  static constexpr char32_t invalid_byte_base = 0x110000;

  // The text is borrowed for the parser's lifetime.
  explicit Parser(std::string_view input) : input_(input) {}

  // The whole text: an implication, then only whitespace.
  ParseResult parse();

  // Level operations, loosest to tightest (the or-level is part of parse_implication).
  ParseResult parse_implication();
  ParseResult parse_and();
  ParseResult parse_until();
  ParseResult parse_unary();
  ParseResult parse_primary();
  // Checks sign and order first; bounds of 2^64 s or more then stop the call (see Duration).
  Result<TimeInterval> parse_interval();
  // The nearest double; a digit string too large for a double reads as infinity.
  Result<double> parse_number();
  // A view into the input text.
  Result<std::string_view> parse_identifier();

  // Support operations.
  void skip_whitespace() {
    // Fast path: the next byte is printable ASCII other than a space, or the text has ended.
    if (pos_ >= input_.size()) return;
    const unsigned char byte = static_cast<unsigned char>(input_[pos_]);
    if (byte > ' ' && byte < 0x80) return;
    skip_whitespace_slow();
  }
  // The next character, without consuming it; nothing at the end of the input.
  std::optional<char32_t> peek() const;
  // Skips whitespace, then consumes `c` or reports "Expected 'c', found ...".
  std::optional<ParseError> consume_char(char c);
  // Skips whitespace, then consumes `word` when the text starts with it and the character after
  // it cannot continue an identifier.
  bool try_consume_keyword(std::string_view word);

  std::size_t position() const { return pos_; }

  // "Formula is nested too deeply (maximum depth 1000)".
  static const std::string& nesting_error_message();

 private:
  struct Char {
    char32_t code;  // invalid_byte_base + byte for an invalid byte
    std::size_t size;
  };
  enum class Comparison { Equal, AtLeast, AtMost, Greater, Less };

  // The recursion works on plain results (a null formula or false means "failed, see error_")
  // so that each level's stack frame stays small; the public operations wrap them.
  FormulaPtr implication();
  FormulaPtr and_level();
  FormulaPtr until_level();
  FormulaPtr unary();
  FormulaPtr primary();
  FormulaPtr temporal(std::size_t start, bool eventually);
  FormulaPtr negation(std::size_t start);
  FormulaPtr comparison(std::string_view signal_text, std::size_t start);
  bool interval(TimeInterval& out);
  bool number(double& out);
  bool identifier(std::string_view& out);
  bool expect_char(char c);
  ParseResult wrap(FormulaPtr formula);
  template <class T>
  Result<T> wrap(bool ok, T value);

  // Records the first error; returns the failed result for convenience.
  std::nullptr_t fail(std::string message, std::size_t at);
  std::nullptr_t fail_nesting(std::size_t at);

  void skip_whitespace_slow();
  Char char_at(std::size_t at) const;
  // Whether the text at pos_ starts with `token` (a short literal).
  bool starts_with(std::string_view token) const {
    if (input_.size() - pos_ < token.size()) return false;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (input_[pos_ + i] != token[i]) return false;
    }
    return true;
  }
  bool at_char(char c) const { return pos_ < input_.size() && input_[pos_] == c; }
  // Skips whitespace, then consumes a binary operator spelled as `symbol` (raw bytes) or as the
  // keyword `word`; returns where the operator started, or nothing with only whitespace consumed.
  std::optional<std::size_t> consume_operator(std::string_view symbol, std::string_view word);
  // Tentative reads that record no error: on failure `pos_` is unchanged. No whitespace skip.
  std::optional<std::string_view> scan_identifier();
  std::optional<double> scan_number();
  // Whether a node of `node_depth`, below the enclosing nodes seen so far, stays in the limit.
  bool depth_fits(std::size_t node_depth) const {
    return node_depth + enclosing_ <= max_formula_depth;
  }
  std::string expected_message(char c) const;

  std::string_view input_;
  std::size_t pos_ = 0;
  // Nodes that will enclose the text being parsed (Not, F, G, the Implies of a right side, the
  // And/Or/Until whose right operand is being read).
  std::size_t enclosing_ = 0;
  // Parentheses of parse_primary currently open.
  std::size_t open_parens_ = 0;
  ParseError error_;
};

}  // namespace korvo
