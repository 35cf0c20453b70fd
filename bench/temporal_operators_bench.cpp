// The per-sample cost of the temporal operators, driven directly through the operator interface
// over one signal sampled once a second, values wandering around the thresholds:
//
// - G[0, w](x > 0) for growing w: the cost must stay flat (the monotone cache keeps the
//   window's extreme at its front) and the cache bounded by the window;
// - G[0, 100](F[0, 10](x > 5)), nested windows;
// - (x > 0) U[0, w] (y > 0) over two interleaved signals.
//
// Counters report the tree's final total_size and the outputs per sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/formula_definition.hpp"
#include "korvo/interner.hpp"
#include "korvo/operators/atomic_operators.hpp"
#include "korvo/operators/unary_temporal_operators.hpp"
#include "korvo/operators/until_operator.hpp"
#include "korvo/robustness.hpp"

namespace {

using korvo::Duration;
using korvo::OperatorPtr;
using korvo::RobustnessInterval;
using korvo::Step;
using korvo::TimeInterval;

constexpr std::int64_t stream_length = 1'000'000;

const std::vector<double>& wandering_values() {
  static const std::vector<double> values = [] {
    std::vector<double> v(4096);
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = 4.0 * std::sin(static_cast<double>(i) * 0.37) + static_cast<double>(i % 5) - 2.0;
    }
    return v;
  }();
  return values;
}

TimeInterval window(std::uint64_t start, std::uint64_t end) {
  return {Duration{start, 0}, Duration{end, 0}};
}

template <class T>
OperatorPtr<T> gt(korvo::Name signal, double threshold) {
  return std::make_unique<korvo::Atomic<T>>(korvo::Predicate::greater_than(signal, threshold));
}

// Feeds `samples_per_iteration` samples per benchmark iteration after a warm-up of `warm_up`.
template <class T, class Next>
void drive(benchmark::State& state, korvo::StlOperator<T>& op, std::uint64_t warm_up, Next next) {
  std::vector<Step<T>> out;
  std::uint64_t i = 0;
  for (; i < warm_up; ++i) {
    out.clear();
    op.update(next(i), out);
  }
  std::size_t outputs = 0;
  for (auto _ : state) {
    out.clear();
    op.update(next(i++), out);
    outputs += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["total_size"] = static_cast<double>(op.total_size());
  state.counters["outputs_per_sample"] =
      static_cast<double>(outputs) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// One sample of x per second.
auto unit_samples(korvo::Name x, double offset = 0.0) {
  return [x, offset](std::uint64_t i) {
    const std::vector<double>& values = wandering_values();
    return Step<double>{x, values[i % values.size()] + offset, Duration{i, 0},
                        Duration::open_end()};
  };
}

template <class T, bool EAGER, bool ROSI>
void BM_Globally(benchmark::State& state) {
  const korvo::Name x = korvo::intern("x");
  const auto w = static_cast<std::uint64_t>(state.range(0));
  korvo::Globally<T, EAGER, ROSI> op(window(0, w), gt<T>(x, 0.0));
  drive<T>(state, op, 2 * w + 100, unit_samples(x));
}
BENCHMARK(BM_Globally<double, false, false>)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(stream_length);
BENCHMARK(BM_Globally<bool, true, false>)->Arg(10)->Arg(100)->Arg(10000)->Iterations(stream_length);
BENCHMARK(BM_Globally<RobustnessInterval, false, true>)->Arg(10)->Arg(100)->Iterations(100'000);
BENCHMARK(BM_Globally<RobustnessInterval, false, true>)->Arg(1'000)->Iterations(2'000);

template <class T, bool EAGER, bool ROSI>
void BM_NestedWindows(benchmark::State& state) {
  const korvo::Name x = korvo::intern("x");
  korvo::Globally<T, EAGER, ROSI> op(
      window(0, 100),
      std::make_unique<korvo::Eventually<T, EAGER, ROSI>>(window(0, 10), gt<T>(x, 5.0)));
  drive<T>(state, op, 1000, unit_samples(x, 5.0));
}
BENCHMARK(BM_NestedWindows<double, false, false>)->Iterations(stream_length);
BENCHMARK(BM_NestedWindows<bool, false, false>)->Iterations(stream_length);
BENCHMARK(BM_NestedWindows<bool, true, false>)->Iterations(stream_length);
BENCHMARK(BM_NestedWindows<RobustnessInterval, false, true>)->Iterations(100'000);

// x and y alternate, half a second apart.
template <class T, bool EAGER, bool ROSI>
void BM_Until(benchmark::State& state) {
  const korvo::Name x = korvo::intern("x");
  const korvo::Name y = korvo::intern("y");
  const auto w = static_cast<std::uint64_t>(state.range(0));
  korvo::Until<T, EAGER, ROSI> op(window(0, w), gt<T>(x, -1.5), gt<T>(y, 1.0));
  op.get_signal_identifiers();
  drive<T>(state, op, 4 * w + 100, [x, y](std::uint64_t i) {
    const std::vector<double>& values = wandering_values();
    const bool is_x = (i & 1) == 0;
    return Step<double>{is_x ? x : y, values[(i / 2) % values.size()],
                        Duration{i / 2, is_x ? 0u : 500'000'000u}, Duration::open_end()};
  });
}
// Delayed and eager: w = 1 to 10,000, with fewer samples for the long windows, whose warm-up
// alone is 4w + 100 samples. RoSI gives every queued time again at every update (about 2w
// outputs a sample): w = 1 to 1,000.
#define KORVO_UNTIL_BENCHMARKS(T, EAGER)                                                      \
  BENCHMARK(BM_Until<T, EAGER, false>)->Arg(1)->Arg(10)->Arg(100)->Iterations(stream_length); \
  BENCHMARK(BM_Until<T, EAGER, false>)->Arg(1'000)->Arg(10'000)->Iterations(200'000);
KORVO_UNTIL_BENCHMARKS(double, false)
KORVO_UNTIL_BENCHMARKS(bool, false)
KORVO_UNTIL_BENCHMARKS(bool, true)
#undef KORVO_UNTIL_BENCHMARKS
BENCHMARK(BM_Until<RobustnessInterval, false, true>)->Arg(1)->Arg(10)->Iterations(100'000);
BENCHMARK(BM_Until<RobustnessInterval, false, true>)->Arg(100)->Iterations(20'000);
BENCHMARK(BM_Until<RobustnessInterval, false, true>)->Arg(1'000)->Iterations(2'000);

}  // namespace
