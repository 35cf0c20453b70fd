// Bounded Until, (phi) U[start, end] (psi), in delayed, eager and RoSI mode.
//
// The value at t is the disjunction, over the candidate times t' of [t + start, t + end], of
// "phi held throughout [t, t'] and psi holds at t'". Each update routes the input step to the
// children that read its signal, caches both children's outputs (right first), derives each
// child's watermark, queues the evaluation times the new outputs touch (ts, ts - start,
// ts - end) and walks the queue in ascending order. The candidates of a queued time are the
// window start and every cached child timestamp in the window up to the input time, visited
// once each with the left prefix folded forward from t, so a time costs one pass over its
// window; the mode's rule then decides what the time gets:
//
// - delayed: the time waits until both children cover its whole window, then is final; its
//   value comes from the running summaries of `UntilSweep`, so consecutive windows cost O(1)
//   each, or, where those cannot serve, from the pass over its window;
// - eager: the time is also final once the data decide it: the left prefix fell to the bottom
//   value where the right child is known, or the value reached top;
// - RoSI: every reachable queued time is output at every update, provisional intervals until
//   the window is settled and every child value used is exact; one sweep over the caches gives
//   every queued time its value (`RosiSweep`), each time keeping what it met where no later
//   update changes it, so an update sweeps only the points after that.
//
// A time that waits holds back every later one; a time before the left child's first output
// leaves the queue without an output.
//
// Delayed mode over truth values and numbers, and eager mode over truth values, start on the
// road of until_road.hpp instead, which gives the same outputs at a constant cost per sample
// while the children's outputs come in order, and hands its state to the caches above when they
// stop fitting it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/operators/child_side.hpp"
#include "korvo/operators/time_queue.hpp"
#include "korvo/operators/until_road.hpp"
#include "korvo/operators/until_sweep.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"
#include "korvo/signal_set.hpp"

namespace korvo {

template <class T, bool EAGER, bool ROSI>
class Until final : public StlOperator<T> {
  static_assert(EvaluationMode<EAGER, ROSI>, "eager and RoSI mode are exclusive");

 public:
  using typename StlOperator<T>::Output;

  // Takes both children; asks the left child's lookahead, then the right one's
  // (max_lookahead = end + the larger, an overflow stops). `Path::Caches` folds every delayed
  // window in full, off the road, for the operator's whole life; outputs do not depend on the
  // choice.
  Until(TimeInterval interval, OperatorPtr<T> left, OperatorPtr<T> right, Path path = Path::Road);
  Until(const Until& other);
  Until& operator=(const Until&) = delete;

  OperatorPtr<T> clone() const override;
  void fmt(std::string& out) const override;
  // Also remembers each child's set; those sets route every later input step.
  SignalSet get_signal_identifiers() override;
  void update(const Step<double>& in, Output& out) override;
  Duration get_max_lookahead() const override { return max_lookahead_; }
  Reach reach() const override;
  void reset() override;
  std::optional<Duration> known_through() const override;
  std::size_t total_size() const override;
  ChildSlots<OperatorPtr<T>> child_slots() noexcept override { return children_.slots(); }
  // Delayed mode over truth values and numbers: whether the update is on the road, which it
  // leaves for good at a child step that does not fit it (until a reset); over intervals:
  // whether windows come from the running summaries (`Path::Road`) or are folded in full, for
  // good after a NaN or a child step whose hold ends early. RoSI mode: whether updates sweep
  // their queue (`Path::Road`; an update whose caches hold a NaN folds each time in full) or
  // fold each time. Eager mode: `Path::Caches`.
  Path path() const;

 private:
  struct Walk;

  // Takes the road's state into the caches, for good: the update goes on there.
  [[gnu::noinline]] void leave_road();
  void buffer(const Output& steps, RingBuffer<T>& cache, std::optional<Duration>& max_seen);
  // Queues the times this update's child outputs touch; `lower_watermark` is the lower of the
  // children's watermarks before the update.
  void queue_times(std::optional<Duration> lower_watermark);
  // Whether the caches still hold the steps that t's value is folded from: the left one held
  // at t and the right one held at its window start.
  bool holds_window_of(Duration t) const;
  // Decides the queued times in ascending order by the mode's rule until one has to wait;
  // appends their outputs to `out`.
  Walk walk(Duration now, Output& out);

  static constexpr bool delayed = !EAGER && !ROSI;
  static constexpr bool has_road = has_until_road<T, EAGER, ROSI>;
  struct NoSweep {};
  using Road = std::conditional_t<has_road, UntilRoad<T, EAGER>, NoSweep>;
  static Road make_road(TimeInterval interval, Duration max_lookahead);
  bool starts_on_road() const;

  TwoChildren<T> children_;
  RingBuffer<T> left_cache_;
  RingBuffer<T> right_cache_;
  TimeQueue eval_queue_;
  ChildProgress left_progress_;
  ChildProgress right_progress_;
  // The children's watermarks as of the latest update, derived at every update from their
  // latest outputs and known_through, so a lowered watermark rises again with the horizon.
  // Absent until the child's first output: nothing of it is usable yet.
  std::optional<Duration> left_watermark_;
  std::optional<Duration> right_watermark_;
  // Latest output time of each child (RoSI over intervals: latest exact output).
  std::optional<Duration> left_max_seen_;
  std::optional<Duration> right_max_seen_;
  Duration max_lookahead_;
  TimeInterval interval_;
  // The left child's earliest output time: no time before it is queued.
  std::optional<Duration> first_ts_;
  std::optional<Duration> last_evaluated_;
  // Reused per update: the outputs' times, the late ones, the walk's removals.
  std::vector<Duration> times_;
  std::vector<Duration> late_times_;
  std::vector<Duration> removals_;
  Path start_path_;
  [[no_unique_address]] std::conditional_t<delayed, UntilSweep<T>, NoSweep> sweep_;
  [[no_unique_address]] std::conditional_t<ROSI, RosiSweep<T>, NoSweep> rosi_sweep_;
  // Delayed mode over truth values and numbers: the road, while `on_road_`; the members above
  // evaluate once it has ended.
  [[no_unique_address]] Road road_;
  bool on_road_ = false;
};

#define KORVO_UNTIL_EXTERN(T)                   \
  extern template class Until<T, false, false>; \
  extern template class Until<T, true, false>;  \
  extern template class Until<T, false, true>;
KORVO_UNTIL_EXTERN(bool)
KORVO_UNTIL_EXTERN(double)
KORVO_UNTIL_EXTERN(RobustnessInterval)
#undef KORVO_UNTIL_EXTERN

}  // namespace korvo
