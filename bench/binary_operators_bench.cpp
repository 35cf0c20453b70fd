// The per-sample cost of a pointwise formula, (x > 0) && (y < 5), over an interleaved
// two-signal stream, in each evaluation mode. Counters report the operator's final
// total_size (the caches must not grow with the stream) and the heap allocations per sample
// inside the timed loop (the output list is reused, so steady state allocates nothing).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "korvo/core.hpp"
#include "korvo/interner.hpp"
#include "korvo/operators/atomic_operators.hpp"
#include "korvo/operators/binary_operators.hpp"

namespace {
std::size_t allocation_count = 0;
}  // namespace

// Counting replacements of the global allocation functions (single-threaded benchmark). Kept
// out of line so that GCC does not pair an inlined malloc with a delete call site.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using korvo::Duration;
using korvo::Step;

constexpr std::int64_t stream_length = 1'000'000;

Step<double> stream_sample(std::uint64_t i, korvo::Name x, korvo::Name y) {
  // x at whole milliseconds, y half a millisecond later; values cross both thresholds.
  const bool is_x = (i & 1) == 0;
  const std::uint64_t ns = (i >> 1) * 1'000'000 + (is_x ? 0 : 500'000);
  const double value = is_x ? static_cast<double>(i % 7) - 3.0 : static_cast<double>(i % 11);
  return {is_x ? x : y, value, Duration::from_nanos(ns), Duration::open_end()};
}

template <class Op>
void BM_PointwiseAnd(benchmark::State& state) {
  using T = typename Op::Value;
  const korvo::Name x = korvo::intern("x");
  const korvo::Name y = korvo::intern("y");
  Op op(std::make_unique<korvo::Atomic<T>>(korvo::Predicate::greater_than(x, 0.0)),
        std::make_unique<korvo::Atomic<T>>(korvo::Predicate::less_than(y, 5.0)));
  op.get_signal_identifiers();
  std::vector<Step<T>> out;
  std::uint64_t i = 0;
  // Warm-up: caches and the output list reach their steady capacity.
  for (; i < 64; ++i) {
    out.clear();
    op.update(stream_sample(i, x, y), out);
  }
  const std::size_t allocations_before = allocation_count;
  std::size_t outputs = 0;
  for (auto _ : state) {
    out.clear();
    op.update(stream_sample(i++, x, y), out);
    outputs += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  const double samples = static_cast<double>(state.iterations());
  state.counters["total_size"] = static_cast<double>(op.total_size());
  state.counters["allocs_per_sample"] =
      static_cast<double>(allocation_count - allocations_before) / samples;
  state.counters["outputs_per_sample"] = static_cast<double>(outputs) / samples;
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_PointwiseAnd, korvo::And<double>)->Iterations(stream_length);
BENCHMARK_TEMPLATE(BM_PointwiseAnd, korvo::And<bool>)->Iterations(stream_length);
BENCHMARK_TEMPLATE(BM_PointwiseAnd, korvo::And<bool, true, false>)->Iterations(stream_length);
BENCHMARK_TEMPLATE(BM_PointwiseAnd, korvo::And<korvo::RobustnessInterval, false, true>)
    ->Iterations(stream_length);

// Eager And while y stalls after one sample: every x sample is an early false verdict beyond
// the settled horizon, so the walk revisits (and the unsettled filter screens) all of them.
// The cost per sample grows with the length of the stall; the figure is for 20,000 samples.
void BM_EagerAndStalledSignal(benchmark::State& state) {
  const korvo::Name x = korvo::intern("x");
  const korvo::Name y = korvo::intern("y");
  korvo::And<bool, true, false> op(
      std::make_unique<korvo::Atomic<bool>>(korvo::Predicate::greater_than(x, 0.0)),
      std::make_unique<korvo::Atomic<bool>>(korvo::Predicate::less_than(y, 5.0)));
  op.get_signal_identifiers();
  std::vector<Step<bool>> out;
  op.update({y, 1.0, Duration::zero(), Duration::open_end()}, out);
  std::uint64_t i = 0;
  for (auto _ : state) {
    out.clear();
    op.update({x, -1.0, Duration::from_nanos(++i * 1'000'000), Duration::open_end()}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["total_size"] = static_cast<double>(op.total_size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EagerAndStalledSignal)->Iterations(20'000);

}  // namespace
