// The pieces And and Or evaluate with on both of their paths, the road and the caches.
//
// `merge` is the walk over the merged times of the two sides' kept steps: each time at which
// either side has a step, ascending, visited once with the step each side holds there. The road
// walks its tick samples and the caches their ring buffers through the same loop, each with a
// cursor of its own and the mode's rule for a time as the visit. `decide_alone` is eager mode's
// rule for a time at which only one side has a value, and `settle` its bookkeeping of the early
// verdicts after an update.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>

#include "korvo/duration.hpp"
#include "korvo/operators/time_queue.hpp"
#include "korvo/step.hpp"

namespace korvo::binary_walk {

// What a walk's visit makes of one time.
enum class Visit {
  // The time is passed: it is walked for good.
  Passed,
  // The walk stops before the time, which the next walk visits again.
  Wait,
};

// Walks the merged times of two sides through `limit`. A cursor has `next_time()` (the time of
// the side's next step, `Cursor::none` when it has none left), `advance()` past that step and
// `held()`, the step in force at the latest time passed (null before the side's first step);
// `Cursor::none_above_limits` says whether `none` lies beyond every limit, so that the walk
// needs no test of `done()` for the end. `visit(t, left_held, right_held)` decides each time, with the steps each
// side holds at t; on `Wait` both cursors go back before t. Returns whether a time was passed,
// and the last one in `walked`.
template <class Cursor, class VisitFn>
[[gnu::always_inline]] inline bool merge(Cursor& left, Cursor& right, typename Cursor::Time limit,
                                         VisitFn&& visit, typename Cursor::Time& walked) {
  bool any = false;
  for (;;) {
    if constexpr (!Cursor::none_above_limits) {
      if (left.done() && right.done()) break;
    }
    const typename Cursor::Time lt = left.next_time();
    const typename Cursor::Time rt = right.next_time();
    const typename Cursor::Time t = std::min(lt, rt);
    if (limit < t) break;
    const Cursor left_before = left;
    const Cursor right_before = right;
    if (lt == t) left.advance();
    if (rt == t) right.advance();
    if (visit(t, left.held(), right.held()) == Visit::Wait) {
      left = left_before;
      right = right_before;
      break;
    }
    walked = t;
    any = true;
  }
  return any;
}

// Eager mode, a time at which one side alone has a value: up to the settled horizon nothing (the
// other side has none there for good); beyond it the short-circuit value decides, and any other
// value makes the walk wait at that time.
enum class Alone { Nothing, Decided, Wait };
template <class Lattice, class T>
[[gnu::always_inline]] inline Alone decide_alone(const T& value, bool settled_here) {
  if (settled_here) return Alone::Nothing;
  return Lattice::is_short_circuit(value) ? Alone::Decided : Alone::Wait;
}

// Eager bookkeeping after an update's outputs (already filtered through `unsettled`): moves
// `last_evaluated` to the latest output at or before the settled horizon, queues the outputs
// beyond it (all of them when the horizon is absent) in `unsettled`, and forgets queued times
// that `last_evaluated` has reached.
template <class T>
[[gnu::always_inline]] inline void settle(std::span<const Step<T>> outputs,
                                          std::optional<Duration> settled_horizon,
                                          std::optional<Duration>& last_evaluated,
                                          TimeQueue& unsettled) {
  if (settled_horizon) {
    for (std::size_t i = outputs.size(); i-- > 0;) {
      if (outputs[i].timestamp <= *settled_horizon) {
        last_evaluated = outputs[i].timestamp;
        break;
      }
    }
  }
  for (const Step<T>& step : outputs) {
    // Kept ascending so that the filter can bisect: when one child stalls, the queue grows
    // with every early verdict of the other.
    if (!settled_horizon || *settled_horizon < step.timestamp) unsettled.insert(step.timestamp);
  }
  if (last_evaluated) unsettled.forget_through(*last_evaluated);
}

}  // namespace korvo::binary_walk
