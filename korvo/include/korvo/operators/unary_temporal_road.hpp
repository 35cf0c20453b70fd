// The road of Eventually and Globally: delayed and eager mode over truth values and numbers at
// a constant cost per sample, while the child's outputs arrive strictly in time order (as a
// delayed child's always do, and an eager Eventually's, Globally's or predicate's).
//
// The pending times are the merge of the child's step times shifted by 0, start and end, walked
// by one cursor per shift; a window's extreme comes from a sliding monotone deque that takes
// each step as the window end passes it. An eager walk also outputs a time whose partial window
// holds the short-circuit value, and stops at the first time it cannot decide. Times are whole
// nanoseconds in one machine word (`ticks.hpp`).
//
// A child step that does not fit (late, repeated, held for a limited time, or beyond the ticks)
// ends the road: the caches (`unary_temporal_caches.hpp`) are built from its state and take the
// update over, for good. The road gives the outputs the caches would give.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/operators/lattice.hpp"
#include "korvo/operators/time_queue.hpp"
#include "korvo/position_ring.hpp"
#include "korvo/robustness.hpp"

namespace korvo {

enum class TemporalKind { Eventually, Globally };

// RoSI mode and intervals have no road: they always evaluate on the caches.
template <class T, bool EAGER, bool ROSI>
inline constexpr bool has_unary_temporal_road = !ROSI && !std::is_same_v<T, RobustnessInterval>;

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
class UnaryTemporalCaches;

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
class UnaryTemporalRoad {
  static_assert(has_unary_temporal_road<T, EAGER, ROSI>, "no road for this mode and value type");

 public:
  using Output = std::vector<Step<T>>;
  using Caches = UnaryTemporalCaches<Kind, T, EAGER, ROSI>;
  // The operator's state: the road until it ends, then the caches.
  using Paths = std::variant<UnaryTemporalRoad, Caches>;
  // F is the join of its window, G the meet.
  using Lattice = Fold<T, Kind == TemporalKind::Eventually ? Direction::Join : Direction::Meet>;

  // Whether windows of this interval can take the road: windows that start after they end hold
  // no step, and windows as long as 584 years leave no room in the ticks; the caches take both.
  static bool fits(TimeInterval interval);
  // For an interval that fits. `max_lookahead` is the operator's, for the caches of a hand-over.
  UnaryTemporalRoad(TimeInterval interval, Duration max_lookahead);

  // The update after the child's, the road being the active path: takes the child's `steps` and
  // outputs every pending time whose window is complete (eager mode: or decided). Steps that do
  // not fit hand over: the caches are built from the road, replace it in `paths` and take the
  // steps.
  static void update(Paths& paths, const StlOperator<T>& child, const Output& steps, Output& out) {
    active(paths).run_(paths, child, steps, out);
  }

  // Back to no steps seen; the interval and the capacities stay.
  void restart();
  // Bytes held outside the object.
  std::size_t heap_size() const;
  // Eager mode: the time through which the outputs are complete, for good: the latest output
  // time (0 before the first), no later than the child's horizon less the window's end while
  // the child has output beyond its horizon, and never below an earlier update's.
  Duration known_through() const {
    if (!child_horizon_) return Duration::from_nanos(out_next_ > 0 ? out_next_ - 1 : 0);
    return Duration::from_nanos(known_floor_);
  }

 private:
  friend Caches;
  // A time as whole nanoseconds: the road takes times below 2^64 ns (584 years).
  using Tick = std::uint64_t;
  struct Sample {
    Tick tick;
    T value{};
  };
  using Position = PositionRing<Sample>::Position;
  using Samples = typename PositionRing<Sample>::Span;
  template <int Shifts>
  class Walk;

  // The road in `paths`, where it is the active alternative.
  [[gnu::always_inline]] static UnaryTemporalRoad& active(Paths& paths) {
    if (paths.index() != 0) __builtin_unreachable();
    return *std::get_if<0>(&paths);
  }

  // The update for a number of distinct shifts fixed at compile time, and whether some cursor
  // has still to be moved past the steps before the road's first step plus its shift.
  template <int Shifts, bool Skipping>
  static void run(Paths& paths, const StlOperator<T>& child, const Output& steps, Output& out);
  using Run = void (*)(Paths&, const StlOperator<T>&, const Output&, Output&);
  // The run for the road's shifts and its skipping bits.
  Run run_for_state() const;
  // Builds the caches from the road, puts them in its place and gives them the update.
  [[gnu::noinline]] static void hand_over(Paths& paths, const StlOperator<T>& child,
                                          const Output& steps, Output& out);
  // Takes the child's new steps when they ascend past the newest kept one within the tick limit
  // and each holds until the next; false (and nothing taken) otherwise.
  [[gnu::always_inline]] inline bool take_in_order(const Output& steps);
  // Outputs the pending times the known steps settle, then drops the steps no longer needed.
  template <int Shifts, bool Skipping>
  [[gnu::always_inline]] inline void walk(const StlOperator<T>& child, Output& out);
  // Moves each cursor that has not yet met a step at or after the first step plus its shift
  // past the steps before that: their shifted times lie before the first step.
  template <int Shifts>
  void skip_before_first(Position newest);
  // Eager mode, while the child is ahead of its horizon, so that parents cannot hold the
  // outputs after `floor` (the operator's known_through) yet: outputs the times the new steps
  // shift to after `floor` and at or before the latest output, with the short-circuit value
  // (the step that decided the later output lies in their windows too), each once; and
  // remembers the outputs from `first` on after `floor`. Out of line: the walk stays lean.
  [[gnu::noinline]] void tell_passed(Output& out, Tick floor);
  [[gnu::noinline]] void note_told(const Output& out, std::size_t first, Tick floor);
  // Eager mode: a kept step with the short-circuit value that decides the window [wa, wb]
  // before it is complete, or null.
  const Sample* short_circuit_in(Tick wa, Tick wb, Tick known_until) const;
  // Drops the kept steps before `keep`, the first one a pending time or later window needs.
  [[gnu::always_inline]] inline void prune(Position keep, Tick known_until, bool child_has_horizon);
  // Eager mode: the first kept step the caches would need after an out-of-order child step
  // (not after `limit`).
  Position eager_keep(Position limit, Tick known_until) const;

  // The caches' configuration, for the hand-over.
  TimeInterval interval_;
  Duration max_lookahead_;
  // The child's steps from the oldest one a pending time or window can still need.
  PositionRing<Sample> samples_;
  // Positions in `samples_` of the current window whose values strictly decrease (F) or
  // increase (G) from the front; NaN values are left out, as the fold ignores them.
  PositionRing<Position> window_extremes_;
  // The first step's time: the shifted times before it are no pending times.
  Tick first_tick_ = 0;
  // The latest step time the road takes: every window end stays below ticks::no_tick.
  Tick tick_limit_ = 0;
  // Steps are taken from this tick on: one past the newest taken.
  Tick next_from_ = 0;
  // The distinct shifts 0, start and end in ascending order and which of them are start and
  // end; per shift the first step whose shifted time is still pending.
  Tick shift_ticks_[3] = {0, 0, 0};
  int shift_count_ = 0;
  int start_shift_ = 0;
  int end_shift_ = 0;
  // The window's start and end in ticks, read at every walk.
  Tick start_tick_ = 0;
  Tick end_tick_ = 0;
  // run<n, skipping> for the number n of distinct shifts, chosen again only when the skipping
  // ends or the road restarts: an update dispatches on it with one indirect jump.
  Run run_ = nullptr;
  Position cursors_[3] = {0, 0, 0};
  // One bit per shift whose cursor has not yet met a step at or after the first step plus the
  // shift: the shifted times before the first step are no pending times.
  unsigned skipping_ = 0;
  // The step held at the latest window start, and the first step not yet in the window deque.
  Position window_start_ = 0;
  Position window_next_ = 0;
  // Eager mode: the positions of the kept steps with the short-circuit value, ascending.
  PositionRing<Position> short_circuits_;
  // One past the latest output time; 0 before the first.
  Tick out_next_ = 0;
  // Eager mode: the number of kept steps at which they are pruned next.
  Position prune_at_ = 0;
  // Eager mode, while the child has output beyond its horizon: the times output after the
  // operator's known_through, where parents cannot hold the outputs yet.
  TimeQueue told_;
  // Eager mode: the first step taken by the current update, and the scratch of tell_passed.
  Position fresh_ = 0;
  std::vector<Tick> passed_;
  // Eager mode: whether the child reports a horizon, and then known_through() in ticks.
  bool child_horizon_ = false;
  Tick known_floor_ = 0;
  // Eager mode: the child's horizon as of the latest walk, which the caches' pruning takes
  // (see UnaryTemporalCaches::held_from_).
  Tick known_until_ = 0;
};

#define KORVO_UNARY_TEMPORAL_ROAD_EXTERN(KIND, T)                               \
  extern template class UnaryTemporalRoad<TemporalKind::KIND, T, false, false>; \
  extern template class UnaryTemporalRoad<TemporalKind::KIND, T, true, false>;
KORVO_UNARY_TEMPORAL_ROAD_EXTERN(Eventually, bool)
KORVO_UNARY_TEMPORAL_ROAD_EXTERN(Eventually, double)
KORVO_UNARY_TEMPORAL_ROAD_EXTERN(Globally, bool)
KORVO_UNARY_TEMPORAL_ROAD_EXTERN(Globally, double)
#undef KORVO_UNARY_TEMPORAL_ROAD_EXTERN

}  // namespace korvo
