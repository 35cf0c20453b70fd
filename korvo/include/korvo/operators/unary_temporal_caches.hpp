// The caches of Eventually and Globally: the general form of every mode, for child steps in any
// order.
//
// Each update takes the child's outputs into `cache`, queues the evaluation times whose windows
// those outputs touch (t, t - start, t - end for each child step at t) and evaluates the queue
// twice: once before the new child steps are registered (times below the first new step minus
// the lookahead, whose windows the new steps cannot change) and once after.
//
// - Delayed mode outputs a time once its whole window is known; eager mode also outputs a time
//   whose window already holds the short-circuit value (true for F, false for G). The cache is
//   a monotone deque: a newer value that dominates an older one (see `Fold::dominates`) removes
//   it, so a window's first step holds its value. A late step folds the windows it touches in
//   full and queues them again, also those already output.
// - RoSI mode outputs every queued time at every update, a provisional interval until the window
//   is complete and every child value it folds is exact, then the final one; the cache is not
//   thinned there, and every window is folded in full.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/operators/instances.hpp"
#include "korvo/operators/lattice.hpp"
#include "korvo/operators/settled_horizon.hpp"
#include "korvo/operators/time_queue.hpp"
#include "korvo/operators/unary_temporal_road.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"

namespace korvo {

namespace unary_temporal_caches {

// Queues t, and t - start and t - end when those exist, are not before `first_ts` and come
// after `last_evaluated` (when given).
void enqueue_eval_windows(TimeQueue& eval_queue, Duration t, Duration first_ts,
                          const TimeInterval& interval, std::optional<Duration> last_evaluated);

}  // namespace unary_temporal_caches

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
class UnaryTemporalCaches {
 public:
  using Output = std::vector<Step<T>>;
  using Road = UnaryTemporalRoad<Kind, T, EAGER, ROSI>;
  static constexpr bool is_max = Kind == TemporalKind::Eventually;
  // F is the join of its window, G the meet.
  using Lattice = Fold<T, is_max ? Direction::Join : Direction::Meet>;

  // Empty caches; `max_lookahead` is the operator's.
  UnaryTemporalCaches(TimeInterval interval, Duration max_lookahead);
  // The hand-over from a road: its kept steps, its pending times and its latest output,
  // converted from ticks once. The steps are cached as they came, not thinned by dominance.
  explicit UnaryTemporalCaches(Road&& road) requires has_unary_temporal_road<T, EAGER, ROSI>;

  // The update after the child's: takes its `steps` and outputs what they settle.
  // `inputs_through` (RoSI mode): how far every input the child reads is known, absent where
  // the operator cannot tell (the child's signals never asked for); see complete_until.
  void update(const StlOperator<T>& child, const Output& steps, Output& out,
              std::optional<Duration> inputs_through = std::nullopt);
  // Back to empty; the capacities stay.
  void clear();

  // The latest final output time; absent before the first.
  std::optional<Duration> last_evaluated() const { return last_evaluated_; }
  // The newest cached step's time; absent while the cache is empty.
  std::optional<Duration> newest() const;
  // The child's steps that windows may still need, ascending, and the times still to output.
  const RingBuffer<T>& cache() const { return cache_; }
  const TimeQueue& eval_queue() const { return eval_queue_; }
  // Bytes held outside the object.
  std::size_t heap_size() const;
  // Eager mode: the time through which the outputs are complete, for good: the latest output
  // time (0 before the first), no later than the child's horizon less the window's end while
  // the child has output beyond its horizon, and never below an earlier update's.
  Duration known_through() const { return known_floor_; }

 private:
  // What one evaluation pass knows; built twice per update.
  struct Pass {
    // The pass stops at the first queued time at or after this one.
    std::optional<Duration> bound;
    // The child's outputs are taken as known through this time.
    Duration known_until;
    // A window [tau + start, tau + end] is complete when tau + end <= complete_until; absent:
    // no window is complete yet (RoSI mode before the child's first exact output).
    std::optional<Duration> complete_until;
    Reach child_reach;
    // Eager mode, while the child has output beyond its horizon: the operator's known_through
    // (the latest reported, or the horizon less the window's end); outputs after it are
    // remembered in `told_`.
    std::optional<Duration> told_floor;
  };

  // Takes the child's steps into the cache and queues the times their windows touch; see the
  // .cpp for the in-order and late cases.
  void register_steps(const Output& steps, const std::optional<Duration>& known_through);
  // Eager mode: outputs the times at or before `last_evaluated_` that this update's in-order
  // steps made pending (their windows hold the step that decided the later outputs), where
  // parents cannot hold them yet: after `told_floor` and not told before.
  void tell_passed(Duration told_floor, Output& out);
  // One evaluation pass over the queue in the mode's form; appends to `out`.
  void evaluate(const Pass& pass, Output& out);
  void evaluate_delayed_or_eager(const Pass& pass, Output& out);
  void evaluate_rosi(const Pass& pass, Output& out);
  // Drops the first n queued times, output as final; the last of them is the latest.
  void forget_final(std::size_t n);
  // The window's value over the cache: the held start value joined with the window's steps,
  // absent when neither exists. Delayed and eager mode.
  std::optional<T> window_value(Duration wa, Duration wb, const Pass& pass) const;
  // The cached step whose value holds at a window start wa, given l, the index of the first
  // step at or after wa: that step when it lies exactly at wa, else the one before it while it
  // still holds (strictly before its hold_until); none otherwise.
  const Step<T>* held_at(Duration wa, std::size_t l) const;
  // RoSI mode: through where the child's outputs are complete and final, for a child whose
  // value at t waits `span` past t (its lookahead or reach), with its inputs known through
  // `inputs_through` (its outputs through `known_until` where absent); see settled_horizon.hpp.
  std::optional<Duration> complete_until(Duration known_until, Duration span,
                                         std::optional<Duration> inputs_through);
  // complete_until for a child with lookahead: no later than `by_exact`, its latest exact
  // output, and only where its inputs are known `span` further.
  std::optional<Duration> complete_by_inputs(Duration by_exact, Duration inputs_through,
                                             Duration span);
  // False when a pass with this bound and horizon would surely emit nothing, so the pass and
  // its context are skipped.
  bool may_emit(std::optional<Duration> bound, Duration known_until) const;
  // Drops the cached steps before the one held at the earliest time a pending or future window
  // can start.
  void prune(Duration known_until, std::optional<Duration> complete);

  TimeInterval interval_;
  Duration max_lookahead_;
  RingBuffer<T> cache_;
  TimeQueue eval_queue_;
  // The latest child output time (RoSI over intervals: the latest exact one); absent before the
  // first.
  std::optional<Duration> child_watermark_;
  // RoSI mode: how far the cached steps are known to be all exact.
  ExactPrefix exact_;
  std::optional<Duration> first_ts_;
  std::optional<Duration> last_evaluated_;
  // Windows that start at or before this time may hold steps the cache is not monotone across
  // (a late step, a NaN, intervals that neither dominate): they fold in full.
  std::optional<Duration> dominated_until_;
  // RoSI mode: the index deques of the window sweep, one per folded component, reused.
  std::vector<std::size_t> sweep_[2];
  // Eager mode, while the child has output beyond its horizon: the times output after the
  // operator's known_through, where parents cannot hold the outputs yet.
  TimeQueue told_;
  Duration known_floor_{};
  // Eager mode: the child's horizon less the window's width as of the latest pruning, from
  // where the cache holds every step it kept.
  Duration held_from_{};
  // Eager mode: the shifted times of this update's in-order steps at or before
  // `last_evaluated_`, reused.
  std::vector<Duration> passed_;
};

KORVO_OPERATOR_INSTANCES(extern template class, UnaryTemporalCaches, TemporalKind::Eventually,
                         TemporalKind::Globally)

}  // namespace korvo
