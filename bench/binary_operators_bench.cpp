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
#include <optional>
#include <vector>

#include "allocation_counter.hpp"
#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/operators/atomic_operators.hpp"
#include "korvo/operators/binary_operators.hpp"
#include "korvo/robustness.hpp"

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

// With `on_caches`, the operator starts on its caches and stays there: the cost of the general
// form that late or unusual child steps fall back to.
template <class Op, bool on_caches = false>
void BM_PointwiseAnd(benchmark::State& state) {
  using T = typename Op::Value;
  const korvo::Name x = korvo::intern("x");
  const korvo::Name y = korvo::intern("y");
  auto left = std::make_unique<korvo::Atomic<T>>(korvo::Predicate::greater_than(x, 0.0));
  auto right = std::make_unique<korvo::Atomic<T>>(korvo::Predicate::less_than(y, 5.0));
  Op op(std::move(left), std::move(right), on_caches ? korvo::Path::Caches : korvo::Path::Road);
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
BENCHMARK_TEMPLATE(BM_PointwiseAnd, korvo::And<double>, true)->Iterations(stream_length);
BENCHMARK_TEMPLATE(BM_PointwiseAnd, korvo::And<bool, true, false>, true)->Iterations(stream_length);
BENCHMARK_TEMPLATE(BM_PointwiseAnd, korvo::And<korvo::RobustnessInterval, false, true>, true)
    ->Iterations(stream_length);

// And while y stalls after one sample: state.range(0) samples of x follow, each false, so in
// eager mode every one is an early verdict beyond the settled horizon. One iteration is one
// whole stall on a fresh operator; `per_sample` is the mean cost of an x sample, which must
// not grow with the length of the stall. `total_size` is the operator's size at the end of the
// stall: the caches keep every x sample after the settled horizon, as the y value that will
// hold over them is not known yet.
template <class Op>
void BM_EagerAndStalledSignal(benchmark::State& state) {
  using T = typename Op::Value;
  const korvo::Name x = korvo::intern("x");
  const korvo::Name y = korvo::intern("y");
  const auto stall = static_cast<std::uint64_t>(state.range(0));
  std::vector<Step<T>> out;
  std::size_t total_size = 0;
  std::size_t outputs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto op = std::make_unique<Op>(
        std::make_unique<korvo::Atomic<T>>(korvo::Predicate::greater_than(x, 0.0)),
        std::make_unique<korvo::Atomic<T>>(korvo::Predicate::less_than(y, 5.0)));
    op->get_signal_identifiers();
    out.clear();
    op->update({y, 1.0, Duration::zero(), Duration::open_end()}, out);
    state.ResumeTiming();
    for (std::uint64_t i = 1; i <= stall; ++i) {
      out.clear();
      op->update({x, -1.0, Duration::from_nanos(i * 1'000'000), Duration::open_end()}, out);
      outputs += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    state.PauseTiming();
    total_size = op->total_size();
    op.reset();
    state.ResumeTiming();
  }
  const double samples = static_cast<double>(state.iterations()) * static_cast<double>(stall);
  state.counters["per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["total_size"] = static_cast<double>(total_size);
  state.counters["outputs_per_sample"] = static_cast<double>(outputs) / samples;
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
}
BENCHMARK_TEMPLATE(BM_EagerAndStalledSignal, korvo::And<bool>)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_EagerAndStalledSignal, korvo::And<bool, true, false>)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_EagerAndStalledSignal, korvo::And<korvo::RobustnessInterval, false, true>)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
