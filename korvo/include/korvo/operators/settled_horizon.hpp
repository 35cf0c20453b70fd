// RoSI: how far a child's cached outputs count as final, for the temporal operators that widen
// what lies beyond.
//
// A child without lookahead or reach outputs its change points in order, so its latest exact
// output settles everything before it. One with lookahead may still reveal a change point
// before an exact output: an Until or an And over a window can pin its value at t through one
// side while a change point t' < t of the window comes only once the inputs pass t' + the
// window's end. Such a child's outputs are final only where its inputs are known a whole
// lookahead (and reach) further and every cached value before is exact.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"
#include "korvo/step.hpp"

namespace korvo {

// How far a cache's steps are known to be all exact, so that a scan for a child's settled data
// checks only the steps after it at each update.
struct ExactPrefix {
  std::optional<Duration> through;

  template <class T>
  void stored(const Step<T>& step) {
    if (through && !(*through < step.timestamp) && !is_exact(step.value)) through.reset();
  }
};

// The longest time past t that a child's value at t waits for: its lookahead, or its reach.
inline Duration settling_span(Duration lookahead, Reach reach) {
  return std::max({lookahead, reach.first, reach.second});
}

// Through where a child whose outputs are known through `watermark` (its latest output time, or
// its known_through) is settled by its inputs: `span` before the watermark, and no later than
// just before the first cached value there that is not exact. `exact` moves on with the scan.
template <class T>
std::optional<Duration> settled_by_horizon(const RingBuffer<T>& cache, Duration watermark,
                                           Duration span, ExactPrefix& exact) {
  std::optional<Duration> by_horizon = checked_sub(watermark, span);
  if (!by_horizon) return by_horizon;
  for (std::size_t i = exact.through ? cache.upper_bound_near_back(*exact.through) : 0;
       i < cache.size(); ++i) {
    const Step<T>& step = cache[i];
    if (*by_horizon < step.timestamp) break;
    if (!is_exact(step.value)) return checked_sub(step.timestamp, Duration::from_nanos(1));
    exact.through = step.timestamp;
  }
  return by_horizon;
}

}  // namespace korvo
