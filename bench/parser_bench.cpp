// Parser throughput: the time per byte stays flat from 100-byte to 100 KB texts, and texts nested
// 100,000 deep are refused after reading only up to the nesting limit.
//
// The large texts are balanced trees of parenthesised groups ("((a && b) || (c -> d))"), so
// they stay far within max_formula_depth: a left-associative chain of n operators has depth n.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>

#include "korvo/parser.hpp"

namespace {

const char* const leaves[] = {
    "speed > 0.5",
    "temp < $limit",
    "!(a >= 3)",
    "F[0, 5](b > 1)",
    "pressure <= -2.25",
    "G[1, 2.5](c < 10)",
    "mode == 3",
    "not valve_2 > 0",
    "vitesse_\u00e9 > 1",
    "true",
    "x > y",
    "eventually[0,1](z > .5)",
};
const char* const joins[] = {" && ", " || ", " -> ", " U[0, 2] ", " and ", " or "};

void balanced(std::string& out, std::size_t first, std::size_t last, std::size_t level) {
  if (last - first == 1) {
    out += leaves[first % std::size(leaves)];
    return;
  }
  const std::size_t mid = first + (last - first) / 2;
  out += '(';
  balanced(out, first, mid, level + 1);
  out += ')';
  out += joins[level % std::size(joins)];
  out += '(';
  balanced(out, mid, last, level + 1);
  out += ')';
}

// The smallest balanced text of at least `bytes` bytes.
std::string balanced_text(std::size_t bytes) {
  for (std::size_t leaves_count = 1;; leaves_count += 1 + leaves_count / 64) {
    std::string out;
    balanced(out, 0, leaves_count, 0);
    if (out.size() >= bytes) return out;
  }
}

void report(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  // Seconds per (1e-9 * byte) = nanoseconds per byte.
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(text.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseBalanced(benchmark::State& state) {
  const std::string text = balanced_text(static_cast<std::size_t>(state.range(0)));
  if (!std::holds_alternative<korvo::FormulaPtr>(korvo::parse_formula(text))) {
    state.SkipWithError("the benchmark text does not parse");
    return;
  }
  for (auto _ : state) {
    korvo::ParseResult result = korvo::parse_formula(text);
    benchmark::DoNotOptimize(result);
  }
  report(state, text);
}
BENCHMARK(BM_ParseBalanced)->Arg(100)->Arg(1'000)->Arg(10'000)->Arg(100'000);

// A flat conjunction chain of n operators (depth n + 1, so at most 999 operators).
void BM_ParseChain(benchmark::State& state) {
  std::string text = "x > 1";
  for (std::int64_t i = 0; i < state.range(0); ++i) text += " && signal_b < 2.5";
  for (auto _ : state) {
    korvo::ParseResult result = korvo::parse_formula(text);
    benchmark::DoNotOptimize(result);
  }
  report(state, text);
}
BENCHMARK(BM_ParseChain)->Arg(10)->Arg(100)->Arg(999);

// Texts 100,000 deep: refused at the limit, so the time does not depend on the text's length.
void BM_RefuseDeep(benchmark::State& state) {
  std::string text;
  switch (state.range(0)) {
    case 0:
      text = std::string(100'000, '!') + "x > 1";
      state.SetLabel("100000 !");
      break;
    case 1:
      text = std::string(100'000, '(') + "x > 1" + std::string(100'000, ')');
      state.SetLabel("100000 (");
      break;
    default:
      text = "x > 1";
      for (int i = 0; i < 100'000; ++i) text += " && x > 1";
      state.SetLabel("100000 &&");
      break;
  }
  if (!std::holds_alternative<korvo::ParseError>(korvo::parse_formula(text))) {
    state.SkipWithError("the deep text was not refused");
    return;
  }
  for (auto _ : state) {
    korvo::ParseResult result = korvo::parse_formula(text);
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RefuseDeep)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
