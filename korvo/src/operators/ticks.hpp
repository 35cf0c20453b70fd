// Times as whole nanoseconds in one machine word, for the operators' roads: they add, subtract
// and compare in an instruction each, where a `Duration` needs a carry between its fields. A
// duration fits below 2^64 ns (584 years); the roads hand later times over to the operators'
// general form.
#pragma once

#include <cstdint>

#include "korvo/duration.hpp"
#include "korvo/ring_buffer.hpp"

namespace korvo::ticks {

using Tick = std::uint64_t;

// No time: above every tick a road holds.
inline constexpr Tick no_tick = ~Tick{0};

// The duration as a tick, when that fits 64 bits.
inline bool tick_of(Duration d, Tick& tick) {
  return !__builtin_mul_overflow(d.seconds, Tick{Duration::nanos_per_second}, &tick) &&
         !__builtin_add_overflow(tick, Tick{d.nanoseconds}, &tick);
}
// The same, for a duration known to fit.
inline Tick to_tick(Duration d) { return d.seconds * Duration::nanos_per_second + d.nanoseconds; }
inline Duration to_duration(Tick t) { return Duration::from_nanos(t); }

// The seconds below which every tick fits 64 bits, so that a road converts without overflow
// checks. A step at a later second goes to the general form even where its tick would fit.
inline constexpr std::uint64_t max_whole_seconds = no_tick / Duration::nanos_per_second - 1;

// Whether a road takes a child's step, as `tick`: it lies in [from, limit] and holds until the
// next step (no operator gives a step that holds for a limited time only).
template <class T>
[[gnu::always_inline]] inline bool takes(const Step<T>& step, Tick from, Tick limit, Tick& tick) {
  if (step.timestamp.seconds > max_whole_seconds) return false;
  tick = to_tick(step.timestamp);
  return from <= tick && tick <= limit && step.hold_until == Duration::open_end();
}

// Appends a road's kept samples (ascending, with `tick` and `value`) to a cache as output
// steps, each held until the next: how a road hands over to its operator's general form.
template <class Ring, class T>
void append_samples(const Ring& samples, RingBuffer<T>& cache) {
  for (auto p = samples.begin(); p < samples.end(); ++p) {
    cache.insert_step(Step<T>{output_name(), samples[p].value, to_duration(samples[p].tick)});
  }
}

}  // namespace korvo::ticks
