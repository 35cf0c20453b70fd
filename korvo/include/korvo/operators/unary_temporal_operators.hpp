// Bounded Eventually and Globally: sliding windows over a cache of the child's outputs.
//
// `UnaryTemporalOperator<Kind, T, EAGER, ROSI>` is one design for both F[start, end] and
// G[start, end]: they differ only in the combining operation (or / and), the identity of an
// empty window and which cached values dominate others. Each update feeds the input to the
// child, takes the child's outputs into `cache`, queues the evaluation times whose windows those
// outputs touch (t, t - start, t - end for each child step at t) and evaluates the queue twice:
// once before the new child steps are registered (times below the first new step minus the
// lookahead, whose windows the new steps cannot change) and once after.
//
// - Delayed mode outputs a time once its whole window is known; eager mode also outputs a time
//   whose window already holds the short-circuit value (true for F, false for G). Delayed and
//   eager caches are monotone deques: a newer value that dominates an older one (is at least as
//   large for F, at most as large for G) removes it, so a window's first step holds its value.
//   Delayed and eager mode over truth values and numbers take a shorter road while the child's
//   outputs arrive strictly in time order, as a delayed child's always do (and an eager
//   Eventually's, Globally's or predicate's): the pending times are the merge of the child's
//   timestamps shifted by 0, start and end, walked by one cursor per shift, and the window
//   extreme comes from a sliding monotone deque filled as the window end passes each step; an
//   eager walk also outputs a time whose partial window holds the short-circuit value, and
//   stops at the first it cannot decide. It gives the outputs of the queue and cache below and
//   costs a constant per sample; a late or repeated child step hands its state over to them
//   for good.
// - RoSI mode outputs every queued time at every update, a provisional interval until the window
//   is complete and every child value it folds is exact, then the final one; the cache is not
//   thinned there, and every window is folded in full.
//
// The module functions below are the pieces of the update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/formula_definition.hpp"
#include "korvo/operator.hpp"
#include "korvo/operators/lattice.hpp"
#include "korvo/operators/time_queue.hpp"
#include "korvo/position_ring.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"

namespace korvo {

namespace unary_temporal_operators {

// What one evaluation pass knows; built twice per update.
struct EvalContext {
  // The pass stops at the first queued time at or after this one.
  std::optional<Duration> bound;
  std::optional<Duration> dominated_until;
  const TimeInterval& interval;
  // The child's outputs are taken as known through this time.
  Duration known_until;
  // A window [tau + start, tau + end] is complete when tau + end <= complete_until; absent: no
  // window is complete yet (RoSI mode before the child's first exact output).
  std::optional<Duration> complete_until;
  Reach child_reach;
};

// Queues t, and t - start and t - end when those exist, are not before `first_ts` and come
// after `last_evaluated` (when given).
void enqueue_eval_windows(TimeQueue& eval_queue, Duration t, Duration first_ts,
                          const TimeInterval& interval, std::optional<Duration> last_evaluated);

// Whether a newer value makes an older one irrelevant to every window holding both, in the
// direction of F (`is_max`, the join) or G (the meet).
template <class T>
bool dominated(const T& older, const T& newer, bool is_max) {
  return is_max ? Join<T>::dominates(newer, older) : Meet<T>::dominates(newer, older);
}

// Removes the newest cached steps that `step` dominates, stopping at a step it does not
// dominate, once `step` lies beyond the window end of the earliest queued time, or at a step
// at or after the child's `known_through`.
template <class T>
void pop_dominated_values(RingBuffer<T>& cache, const Step<T>& step, bool is_max,
                          std::optional<Duration> queue_front, Duration end,
                          std::optional<Duration> known_through);

// Takes the child's outputs into the cache and queues the times their windows touch; see the
// .cpp for the in-order and late cases. `thin` says whether dominance removes cached steps
// (delayed and eager mode) and `requeue_evaluated` whether a late step queues times at or before
// `last_evaluated` again (delayed and eager mode).
template <class T>
void register_sub_steps(RingBuffer<T>& cache, TimeQueue& eval_queue,
                        const std::vector<Step<T>>& child_steps, bool is_max,
                        const TimeInterval& interval, std::optional<Duration>& first_ts,
                        std::optional<Duration> last_evaluated,
                        std::optional<Duration> known_through,
                        std::optional<Duration>& dominated_until, bool thin,
                        bool requeue_evaluated);

}  // namespace unary_temporal_operators

enum class TemporalKind { Eventually, Globally };

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
class UnaryTemporalOperator final : public StlOperator<T> {
  static_assert(EvaluationMode<EAGER, ROSI>, "eager and RoSI mode are exclusive");

 public:
  using typename StlOperator<T>::Output;

  // Takes the child; asks it once for its lookahead (max_lookahead = end + that, an overflow
  // stops). Absent cache and queue start empty; a given one (even empty) keeps the operator on
  // the queue-and-cache path for its whole life.
  UnaryTemporalOperator(TimeInterval interval, OperatorPtr<T> child,
                        std::optional<RingBuffer<T>> cache = std::nullopt,
                        std::optional<TimeQueue> eval_queue = std::nullopt);
  UnaryTemporalOperator(const UnaryTemporalOperator& other);
  UnaryTemporalOperator& operator=(const UnaryTemporalOperator&) = delete;

  OperatorPtr<T> clone() const override;
  void fmt(std::string& out) const override;
  SignalSet get_signal_identifiers() override { return child_->get_signal_identifiers(); }
  void update(const Step<double>& in, Output& out) override;
  Duration get_max_lookahead() const override { return max_lookahead_; }
  // F: (start + c0, end + c1), G: (end + c0, start + c1) of the child's (c0, c1).
  Reach reach() const override;
  void reset() override;
  // Eager mode: min(last_evaluated or 0, the child's known_through - end, 0 if negative).
  // RoSI mode: the horizon of the inputs (the child's known_through, else its latest output).
  // Delayed mode: absent.
  std::optional<Duration> known_through() const override;
  std::size_t total_size() const override;

  static constexpr bool is_max = Kind == TemporalKind::Eventually;
  // F is the join of its window, G the meet.
  using Lattice = Fold<T, is_max ? Direction::Join : Direction::Meet>;

 private:
  using Context = unary_temporal_operators::EvalContext;

  // Whether the streaming road may be taken at all (see the file comment).
  static constexpr bool can_stream = !ROSI && !std::is_same_v<T, RobustnessInterval>;
  // A time as whole nanoseconds, one machine word: the streaming road takes times below 2^64 ns
  // (584 years) and hands later ones to the queue.
  using Tick = std::uint64_t;
  struct Sample {
    Tick tick;
    T value{};
  };
  using Position = PositionRing<Sample>::Position;

  // The update after the child's: the queue-and-cache form of every mode.
  void update_queued(Output& out);
  // Takes the child's new outputs onto the streaming road when they ascend past the newest kept
  // step within the tick limit and each holds until the next; false (and nothing taken)
  // otherwise.
  [[gnu::always_inline]] inline bool take_in_order();
  // The streaming form of an update after the child's: takes the child's steps (or hands over
  // to the queue when they do not fit the road) and outputs every pending time whose window is
  // complete (eager mode: or decided). The second form has the number of distinct shifts fixed.
  void stream_windows(Output& out);
  template <int Shifts>
  void stream_windows(Output& out);
  // Eager mode: a kept step with the short-circuit value that decides the window [wa, wb]
  // before it is complete, or null.
  const Sample* short_circuit_in(Tick wa, Tick wb, Tick known_until) const;
  // Eager mode: the first kept step that the queue would need after an out-of-order child step
  // (not after `limit`), with the cursors stored.
  Position eager_keep(const typename PositionRing<Sample>::Span& samples, Position limit,
                      Tick known_until) const;
  // Moves the streaming state into the cache and queue, which handle any order of steps.
  void leave_streaming();

  // One evaluation pass over the queue in the mode's form; appends to `out`.
  void process_eval_buffer(const Context& context, Output& out);
  void process_delayed_or_eager(const Context& context, Output& out);
  void process_rosi(const Context& context, Output& out);
  // The window's value over the cache: the held start value joined with the window's steps,
  // absent when neither exists. Delayed and eager mode.
  std::optional<T> window_value(Duration wa, Duration wb, const Context& context) const;
  // The cached step whose value holds at a window start wa, given l, the index of the first
  // step at or after wa: that step when it lies exactly at wa, else the one before it while
  // it still holds (strictly before its hold_until); none otherwise.
  const Step<T>* held_at(Duration wa, std::size_t l) const;
  std::optional<Duration> complete_until(Duration known_until) const;
  // False when a pass with this bound and horizon would surely emit nothing, so the pass and
  // its context are skipped.
  bool may_emit(std::optional<Duration> bound, Duration known_until) const;

  OperatorPtr<T> child_;
  RingBuffer<T> cache_;
  TimeQueue eval_queue_;
  Duration max_lookahead_;
  // The latest child output time (RoSI over intervals: the latest exact one); absent before the
  // first.
  std::optional<Duration> child_watermark_;
  TimeInterval interval_;
  std::optional<Duration> first_ts_;
  std::optional<Duration> last_evaluated_;
  std::optional<Duration> dominated_until_;
  // The child's outputs of the current update, reused.
  Output scratch_;
  // RoSI mode: the index deques of the window sweep, one per folded component, reused.
  std::vector<std::size_t> sweep_[2];

  // The streaming road (delayed mode): whether it may be taken after a reset, and whether it
  // is taken now.
  bool streamable_ = false;
  bool streaming_ = false;
  struct Stream {
    // The child's steps from the oldest one a pending time or window can still need.
    PositionRing<Sample> samples;
    // Positions in `samples` of the current window whose values strictly decrease (F) or
    // increase (G) from the front; NaN values are left out, as the fold ignores them.
    PositionRing<Position> window_extremes;
    Tick first_tick = 0;
    // The latest step time the road takes: every window end stays below ticks::no_tick.
    Tick tick_limit = 0;
    // Steps are taken from this tick on: one past the newest taken.
    Tick next_from = 0;
    // The distinct shifts 0, start and end in ascending order and which of them are start and
    // end; per shift the first step whose shifted time is still pending.
    Tick shift_ticks[3] = {0, 0, 0};
    int shift_count = 0;
    int start_shift = 0;
    int end_shift = 0;
    Position cursors[3] = {0, 0, 0};
    // One bit per shift whose cursor has not yet met a step at or after the first step plus
    // the shift: the shifted times before the first step are no pending times.
    unsigned skipping = 0;
    // The step held at the latest window start, and the first step not yet in the window deque.
    Position window_start = 0;
    Position window_next = 0;
    // Eager mode: the positions of the kept steps with the short-circuit value, ascending.
    PositionRing<Position> short_circuits;
    // One past the latest output time (0 before the first): on the road `last_evaluated_` is
    // kept only as this, and is set from it when the road is left.
    Tick out_next = 0;
    // Eager mode: the number of kept steps at which they are pruned next.
    Position prune_at = 0;

    // Back to no steps seen; the shifts and the capacities stay.
    void restart() {
      samples.clear();
      window_extremes.clear();
      first_tick = 0;
      next_from = 0;
      for (Position& cursor : cursors) cursor = 0;
      skipping = (1u << shift_count) - 1;
      window_start = 0;
      window_next = 0;
      short_circuits.clear();
      out_next = 0;
      prune_at = 0;
    }
  };
  Stream stream_;
};

template <class T, bool EAGER = false, bool ROSI = false>
using Eventually = UnaryTemporalOperator<TemporalKind::Eventually, T, EAGER, ROSI>;
template <class T, bool EAGER = false, bool ROSI = false>
using Globally = UnaryTemporalOperator<TemporalKind::Globally, T, EAGER, ROSI>;

#define KORVO_UNARY_TEMPORAL_EXTERN(KIND, T)                                        \
  extern template class UnaryTemporalOperator<TemporalKind::KIND, T, false, false>; \
  extern template class UnaryTemporalOperator<TemporalKind::KIND, T, true, false>;  \
  extern template class UnaryTemporalOperator<TemporalKind::KIND, T, false, true>;
KORVO_UNARY_TEMPORAL_EXTERN(Eventually, bool)
KORVO_UNARY_TEMPORAL_EXTERN(Eventually, double)
KORVO_UNARY_TEMPORAL_EXTERN(Eventually, RobustnessInterval)
KORVO_UNARY_TEMPORAL_EXTERN(Globally, bool)
KORVO_UNARY_TEMPORAL_EXTERN(Globally, double)
KORVO_UNARY_TEMPORAL_EXTERN(Globally, RobustnessInterval)
#undef KORVO_UNARY_TEMPORAL_EXTERN

}  // namespace korvo
