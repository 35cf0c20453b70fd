// libFuzzer entry point for the formula parser (not built by CMake; the deterministic
// tests/cpp/parser_fuzz_test.cpp runs in CI). Build and run with clang and libFuzzer
// (Debian: apt-get install clang libclang-rt-14-dev):
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Ikorvo/include -Ikorvo/src \
//     tools/parser_fuzzer.cpp korvo/src/parser.cpp korvo/src/formula_definition.cpp \
//     korvo/src/formula_text.cpp korvo/src/interner.cpp korvo/src/duration.cpp \
//     korvo/src/stop.cpp korvo/src/text_forms.cpp korvo/src/unicode_tables.cpp -o parser_fuzzer
//   ./parser_fuzzer -max_total_time=60 -max_len=4096
//
// Clang 14 with libstdc++ 12 lacks std::source_location (which stop.hpp and stop.cpp use):
// there, compile every file but this one and parser.cpp with
// g++ -std=c++20 -O1 -c (no sanitizer: the two sanitizer runtimes do not mix), and build only
// this file and parser.cpp with the clang++ line above, linking the g++ objects; this file then
// accepts any exception instead of checking the stop's message.
//
// Every input must give a formula within max_formula_depth whose clone prints the same, or a
// ParseError inside the text, or the documented stop for interval bounds of 2^64 s or more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvo/parser.hpp"
#if __has_builtin(__builtin_source_location)
#include "korvo/stop.hpp"
#define KORVO_FUZZER_CHECKS_STOP 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    korvo::ParseResult result = korvo::parse_formula(text);
    if (const auto* error = std::get_if<korvo::ParseError>(&result)) {
      if (error->message.empty() || error->position > size) std::abort();
      return 0;
    }
    const korvo::FormulaPtr& formula = std::get<korvo::FormulaPtr>(result);
    if (formula->depth() > korvo::max_formula_depth) std::abort();
    if (formula->clone()->to_string() != formula->to_string()) std::abort();
  }
#ifdef KORVO_FUZZER_CHECKS_STOP
  catch (const korvo::Stop& stop) {
    if (stop.message !=
        "cannot convert float seconds to Duration: value is either too big or NaN") {
      std::abort();
    }
  }
#else
  catch (...) {  // the stop for huge interval bounds; its message is checked in CI's test
  }
#endif
  return 0;
}
