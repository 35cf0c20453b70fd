// Micro-benchmarks of the per-sample building blocks: duration conversion and ring buffers.
#include <benchmark/benchmark.h>

#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/text_forms.hpp"

namespace {

void BM_FromSecsF64(benchmark::State& state) {
  double t = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvo::Duration::from_secs_f64(t));
    t += 0.001;
  }
}
BENCHMARK(BM_FromSecsF64);

// Steady-state append + guarded prune, as a binary operator's cache sees it.
void BM_RingBufferAppendPrune(benchmark::State& state) {
  korvo::RingBuffer<double> buffer;
  const korvo::Name x = korvo::intern("x");
  std::uint64_t ns = 0;
  // keep is range(0) milliseconds and t advances 1 ms per iteration, so Arg(10) keeps about ten
  // samples behind the newest.
  const korvo::Duration keep = korvo::Duration::from_nanos(state.range(0) * 1'000'000);
  for (auto _ : state) {
    const korvo::Duration t = korvo::Duration::from_nanos(ns += 1'000'000);
    buffer.insert_step({x, 1.0, t});
    korvo::ring_buffer::guarded_prune(buffer, keep, t);
  }
  // Read after the loop, so a run can compare the buffer's final capacity with the kept span
  // rather than with the iteration count.
  state.counters["capacity"] = static_cast<double>(buffer.capacity());
}
BENCHMARK(BM_RingBufferAppendPrune)->Arg(10)->Arg(1000);

void BM_ZohAt(benchmark::State& state) {
  korvo::RingBuffer<double> buffer;
  const korvo::Name x = korvo::intern("x");
  // 4,096 samples 1,000 ns apart span 0 to 4,095,000 ns.
  for (std::uint64_t i = 0; i < 4096; ++i) {
    buffer.insert_step({x, 1.0, korvo::Duration::from_nanos(i * 1000)});
  }
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Query times stay within 0 to 4,095,999 ns and mostly fall between samples: i = 1 asks 7,919
    // ns, between the samples at 7,000 and 8,000.
    benchmark::DoNotOptimize(buffer.zoh_at(korvo::Duration::from_nanos((i++ * 7919) % 4096000)));
  }
}
BENCHMARK(BM_ZohAt);

void BM_DebugNumber(benchmark::State& state) {
  std::string out;
  double v = 0.1;
  for (auto _ : state) {
    // Clearing keeps the string's storage, so the loop times formatting, not regrowth.
    out.clear();
    korvo::write_debug_number(out, v);
    benchmark::DoNotOptimize(out.data());
    v += 1.25;
  }
}
BENCHMARK(BM_DebugNumber);

}  // namespace
