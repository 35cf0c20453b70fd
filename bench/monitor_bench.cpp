// The cost of the monitor per input sample, through StlMonitor::process_step and update_batch:
// synchronizer, operator tree, start-time filter and the result handed back. Counters report
// the heap allocations per sample inside the timed loop (the result object only: the tree and
// the monitor's scratch allocate nothing in steady state) and the tree's final total_size; the
// batch benchmarks report the ns per step, the heap bytes their result holds per step and the
// call's peak heap over those bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The batch figures report the bytes of their results.
#define KORVO_BENCH_COUNT_BYTES
#include "allocation_counter.hpp"
#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/monitor.hpp"
#include "korvo/parser.hpp"

namespace {

using korvo::Duration;
using korvo::Step;

template <class T>
korvo::StlMonitor<T> build(std::string_view formula, korvo::Semantics semantics,
                           bool initial_values = false) {
  korvo::ParseResult parsed = korvo::parse_formula(formula);
  auto builder = korvo::StlMonitor<T>::builder()
                     .formula(std::move(std::get<korvo::FormulaPtr>(parsed)))
                     .semantics(semantics);
  if (initial_values) builder = std::move(builder).initialize_signals_to_zero();
  return std::get<korvo::StlMonitor<T>>(std::move(builder).build());
}

// Values that wander around the threshold 5, so that windows keep changing their extremes;
// computed once, outside the timed loops.
const std::vector<double>& wandering_values() {
  static const std::vector<double> values = [] {
    std::vector<double> v(1024);
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = 5.0 + 4.0 * std::sin(static_cast<double>(i) * 0.37) + static_cast<double>(i % 5) - 2.0;
    }
    return v;
  }();
  return values;
}

// A sample every 100 ms.
Step<double> sample(korvo::Name signal, std::uint64_t i, std::uint64_t offset_ns = 0) {
  static const std::vector<double>& values = wandering_values();
  return {signal, values[i % 1024], Duration::from_nanos(i * 100'000'000 + offset_ns),
          Duration::open_end()};
}

template <class T>
void report(benchmark::State& state, const korvo::StlMonitor<T>& monitor, std::size_t allocations,
            std::size_t outputs, double samples) {
  state.counters["allocs_per_sample"] = static_cast<double>(allocations) / samples;
  state.counters["outputs_per_sample"] = static_cast<double>(outputs) / samples;
  state.counters["total_size"] = static_cast<double>(monitor.root().total_size());
}

// process_step over samples of one signal x, after `warm_up` of them.
void drive_process_step(benchmark::State& state, const char* formula, std::uint64_t warm_up) {
  auto monitor = build<double>(formula, korvo::Semantics::DelayedQuantitative);
  const korvo::Name x = korvo::intern("x");
  std::uint64_t i = 0;
  for (; i < warm_up; ++i) benchmark::DoNotOptimize(monitor.process_step(sample(x, i)));
  const std::size_t allocations_before = allocation_count;
  std::size_t outputs = 0;
  for (auto _ : state) {
    korvo::MonitorOutput<double> out = monitor.process_step(sample(x, i++));
    outputs += out.evaluations[0].outputs.size();
    benchmark::DoNotOptimize(out);
  }
  report(state, monitor, allocation_count - allocations_before, outputs,
         static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// x > 5: the monitor's own cost around the cheapest tree.
void BM_ProcessStepAtomic(benchmark::State& state) { drive_process_step(state, "x > 5", 1'000); }
BENCHMARK(BM_ProcessStepAtomic)->Iterations(1'000'000);

// G[0, 100](F[0, 10](x > 5)), delayed quantitative: one signal, nested windows of 1,000 and
// 100 samples; the warm-up runs past the lookahead, so the caches reach their steady size.
void BM_ProcessStepNestedWindows(benchmark::State& state) {
  drive_process_step(state, "G[0, 100](F[0, 10](x > 5))", 5'000);
}
BENCHMARK(BM_ProcessStepNestedWindows)->Iterations(1'000'000);

// The same tree driven directly, without synchronizer and result: the operators' share of the
// figure above.
void BM_TreeUpdateNestedWindows(benchmark::State& state) {
  auto monitor = build<double>("G[0, 100](F[0, 10](x > 5))", korvo::Semantics::DelayedQuantitative);
  korvo::StlOperator<double>& root = monitor.root();
  const korvo::Name x = korvo::intern("x");
  std::vector<Step<double>> out;
  std::uint64_t i = 0;
  for (; i < 5'000; ++i) {
    out.clear();
    root.update(sample(x, i), out);
  }
  const std::size_t allocations_before = allocation_count;
  std::size_t outputs = 0;
  for (auto _ : state) {
    out.clear();
    root.update(sample(x, i++), out);
    outputs += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, monitor, allocation_count - allocations_before, outputs,
         static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeUpdateNestedWindows)->Iterations(1'000'000);

// G[0, 10]((x > 5) && (y < 7)) with initial values, x and y interleaved 50 ms apart.
template <class T>
void BM_ProcessStepTwoSignals(benchmark::State& state) {
  const korvo::Semantics semantics = std::is_same_v<T, bool>
                                         ? korvo::Semantics::DelayedQualitative
                                         : korvo::Semantics::DelayedQuantitative;
  auto monitor = build<T>("G[0, 10]((x > 5) && (y < 7))", semantics, true);
  const korvo::Name x = korvo::intern("x");
  const korvo::Name y = korvo::intern("y");
  std::uint64_t i = 0;
  const auto next = [&] {
    const std::uint64_t k = i++;
    return (k & 1) == 0 ? sample(x, k >> 1) : sample(y, k >> 1, 50'000'000);
  };
  for (int w = 0; w < 1'000; ++w) benchmark::DoNotOptimize(monitor.process_step(next()));
  const std::size_t allocations_before = allocation_count;
  std::size_t outputs = 0;
  for (auto _ : state) {
    korvo::MonitorOutput<T> out = monitor.process_step(next());
    outputs += out.evaluations[0].outputs.size();
    benchmark::DoNotOptimize(out);
  }
  report(state, monitor, allocation_count - allocations_before, outputs,
         static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_ProcessStepTwoSignals, double)->Iterations(1'000'000);
BENCHMARK_TEMPLATE(BM_ProcessStepTwoSignals, bool)->Iterations(1'000'000);

// update_batch of 1,000,000 steps of two signals, given out of order in pairs (y before x) so
// that the stable sort has work to do. Time per batch; items are steps.
void BM_UpdateBatchMillion(benchmark::State& state) {
  const korvo::Name x = korvo::intern("x");
  const korvo::Name y = korvo::intern("y");
  std::vector<Step<double>> batch;
  batch.reserve(1'000'000);
  for (std::uint64_t k = 0; k < 500'000; ++k) {
    batch.push_back(sample(y, k, 50'000'000));
    batch.push_back(sample(x, k));
  }
  std::size_t outputs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto monitor =
        build<double>("G[0, 10]((x > 5) && (y < 7))", korvo::Semantics::DelayedQuantitative, true);
    std::vector<Step<double>> copy = batch;
    state.ResumeTiming();
    korvo::MonitorOutput<double> out = monitor.update_batch(std::move(copy));
    outputs = out.evaluations.size();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
  state.counters["evaluations"] = static_cast<double>(outputs);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_UpdateBatchMillion)->Unit(benchmark::kMillisecond)->Iterations(5);

// How a batch lists its samples: in time order; each pair of x and y given y first, so that the
// sort has a little work to do; or shuffled, so that it has all of it.
enum class Order { in_time, pairs_swapped, shuffled };

// The samples of BM_ProcessStepTwoSignals as one batch of `steps`, from the pair `first_pair`
// on: x at k * 100 ms and y 50 ms later, listed in the given order.
std::vector<Step<double>> two_signal_batch(std::uint64_t first_pair, std::size_t steps,
                                           Order order) {
  const bool y_first = order == Order::pairs_swapped;
  const korvo::Name x = korvo::intern("x");
  const korvo::Name y = korvo::intern("y");
  std::vector<Step<double>> batch;
  batch.reserve(steps);
  for (std::uint64_t k = first_pair; batch.size() < steps; ++k) {
    if (y_first) batch.push_back(sample(y, k, 50'000'000));
    batch.push_back(sample(x, k));
    if (!y_first && batch.size() < steps) batch.push_back(sample(y, k, 50'000'000));
  }
  batch.resize(steps);
  if (order == Order::shuffled) {
    std::shuffle(batch.begin(), batch.end(), std::mt19937_64(first_pair));
  }
  return batch;
}

// update_batch over the tree of BM_ProcessStepTwoSignals, one monitor fed batch after batch of
// state.range(0) steps, so that its figures compare with that per-step one at every size. Each
// batch is built and each result released outside the timed part. Counters: the heap bytes the
// result holds per step, and the call's peak heap (the batch it was handed included) over the
// result's bytes.
void drive_update_batch(benchmark::State& state, Order order) {
  const auto steps = static_cast<std::size_t>(state.range(0));
  auto monitor =
      build<double>("G[0, 10]((x > 5) && (y < 7))", korvo::Semantics::DelayedQuantitative, true);
  std::uint64_t pair = 0;
  benchmark::DoNotOptimize(monitor.update_batch(two_signal_batch(pair, 2'000, order)));
  pair += 1'000;
  double result_bytes = 0;
  double peak_bytes_held = 0;
  std::size_t evaluations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t live_before = live_bytes;
    std::vector<Step<double>> batch = two_signal_batch(pair, steps, order);
    pair += (steps + 1) / 2;
    reset_peak_bytes();
    state.ResumeTiming();
    korvo::MonitorOutput<double> out = monitor.update_batch(std::move(batch));
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    result_bytes += static_cast<double>(live_bytes - live_before);
    peak_bytes_held += static_cast<double>(peak_bytes - live_before);
    evaluations += out.evaluations.size();
    out = {};
    state.ResumeTiming();
  }
  const auto total_steps = static_cast<double>(state.iterations()) * static_cast<double>(steps);
  state.counters["ns_per_step"] =
      benchmark::Counter(total_steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["result_bytes_per_step"] = result_bytes / total_steps;
  state.counters["peak_over_result"] = peak_bytes_held / result_bytes;
  state.counters["evaluations_per_step"] = static_cast<double>(evaluations) / total_steps;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(steps));
}

void BM_UpdateBatch(benchmark::State& state) { drive_update_batch(state, Order::in_time); }
BENCHMARK(BM_UpdateBatch)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

void BM_UpdateBatchPairsSwapped(benchmark::State& state) {
  drive_update_batch(state, Order::pairs_swapped);
}
BENCHMARK(BM_UpdateBatchPairsSwapped)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

// RoSI refines every time point of its windows at each step: a batch of 2,000 samples 100 ms
// apart through G[0, 100](F[0, 10](x > 5)) gives some 800 outputs per step, 1.6 million in all.
// Counters per output.
void BM_UpdateBatchRosiRefining(benchmark::State& state) {
  const korvo::Name x = korvo::intern("x");
  std::size_t outputs = 0;
  double result_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto monitor = build<korvo::RobustnessInterval>("G[0, 100](F[0, 10](x > 5))",
                                                    korvo::Semantics::RobustnessInterval);
    std::vector<Step<double>> batch;
    for (std::uint64_t i = 0; i < 2'000; ++i) batch.push_back(sample(x, i));
    const std::size_t live_before = live_bytes;
    state.ResumeTiming();
    korvo::MonitorOutput<korvo::RobustnessInterval> out = monitor.update_batch(std::move(batch));
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    outputs += out.evaluations.outputs().size();
    result_bytes += static_cast<double>(live_bytes - live_before);
    out = {};
    state.ResumeTiming();
  }
  state.counters["ns_per_output"] = benchmark::Counter(
      static_cast<double>(outputs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["result_bytes_per_output"] = result_bytes / static_cast<double>(outputs);
  state.counters["outputs_per_step"] =
      static_cast<double>(outputs) / static_cast<double>(state.iterations() * 2'000);
}
BENCHMARK(BM_UpdateBatchRosiRefining)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UpdateBatchShuffled(benchmark::State& state) { drive_update_batch(state, Order::shuffled); }
BENCHMARK(BM_UpdateBatchShuffled)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

// (x > 2) U[0, w] (y > 5) against G[0, w](x > 2) && F[0, w](y > 5), windows of w samples, x and
// y interleaved 50 ms apart, in each semantics: the Until must cost no more than the pair of
// windows, whatever w.
template <class T>
void drive_two_signals(benchmark::State& state, const char* shape, korvo::Semantics semantics) {
  const auto w = static_cast<std::uint64_t>(state.range(0));
  const std::string seconds = std::to_string(static_cast<double>(w) / 10);
  std::string formula = shape;
  for (std::size_t at; (at = formula.find('W')) != std::string::npos;) {
    formula.replace(at, 1, seconds);
  }
  auto monitor = build<T>(formula, semantics, true);
  const korvo::Name x = korvo::intern("x");
  const korvo::Name y = korvo::intern("y");
  std::uint64_t i = 0;
  const auto next = [&] {
    const std::uint64_t k = i++;
    return (k & 1) == 0 ? sample(x, k >> 1) : sample(y, k >> 1, 50'000'000);
  };
  for (std::uint64_t n = 0; n < 4 * w + 1'000; ++n) {
    benchmark::DoNotOptimize(monitor.process_step(next()));
  }
  std::size_t outputs = 0;
  for (auto _ : state) {
    korvo::MonitorOutput<T> out = monitor.process_step(next());
    for (const auto& evaluation : out.evaluations) outputs += evaluation.outputs.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["outputs_per_sample"] =
      static_cast<double>(outputs) / static_cast<double>(state.iterations());
  state.counters["total_size"] = static_cast<double>(monitor.root().total_size());
  state.SetItemsProcessed(state.iterations());
}

template <class T, korvo::Semantics S>
void BM_ProcessStepUntil(benchmark::State& state) {
  drive_two_signals<T>(state, "(x > 2) U[0, W] (y > 5)", S);
}
template <class T, korvo::Semantics S>
void BM_ProcessStepWindowPair(benchmark::State& state) {
  drive_two_signals<T>(state, "G[0, W](x > 2) && F[0, W](y > 5)", S);
}
void two_signal_windows(benchmark::internal::Benchmark* b) {
  for (const int w : {1, 10, 100, 1'000, 10'000}) b->Arg(w);
}
#define KORVO_TWO_SIGNAL_BENCHMARKS(NAME)                                          \
  BENCHMARK(NAME<double, korvo::Semantics::DelayedQuantitative>)                   \
      ->Apply(two_signal_windows)                                                  \
      ->Iterations(200'000);                                                       \
  BENCHMARK(NAME<bool, korvo::Semantics::DelayedQualitative>)                      \
      ->Apply(two_signal_windows)                                                  \
      ->Iterations(200'000);                                                       \
  BENCHMARK(NAME<bool, korvo::Semantics::EagerQualitative>)                        \
      ->Apply(two_signal_windows)                                                  \
      ->Iterations(200'000);                                                       \
  BENCHMARK(NAME<korvo::RobustnessInterval, korvo::Semantics::RobustnessInterval>) \
      ->Arg(1)                                                                     \
      ->Arg(10)                                                                    \
      ->Arg(100)                                                                   \
      ->Arg(1'000)                                                                 \
      ->Iterations(5'000);
KORVO_TWO_SIGNAL_BENCHMARKS(BM_ProcessStepUntil)
KORVO_TWO_SIGNAL_BENCHMARKS(BM_ProcessStepWindowPair)
#undef KORVO_TWO_SIGNAL_BENCHMARKS

}  // namespace
