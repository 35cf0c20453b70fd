// The formula-language parser: text to FormulaDefinition, or the first error with its byte
// position.
#pragma once

#include <cstddef>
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

// Parses the whole text. Bounds of 2^64 seconds or more stop the call (see Duration).
ParseResult parse_formula(std::string_view text);

}  // namespace korvo
