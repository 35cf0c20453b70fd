// The road of Until in delayed mode over truth values and numbers, and in eager mode over truth
// values: a constant cost per sample, while both children's outputs arrive strictly in time
// order (as delayed children's always do, and eager predicates').
//
// Each side keeps its child's steps as (tick, value) samples. The steps of both sides through
// the earlier watermark merge into points, each with the left value held there and the point's
// until summary (the left value met with the right value held there). The value of t is the
// meet of the left values over the points from the one held at t to the one before the one held
// at the window start, met with the until value of the points from the one held at the window
// start to the last one in the window: two ranges whose ends only move forward, each a
// two-stack queue over the points (see until_sweep.hpp for why the summaries give the fold's
// bits where no value is NaN).
//
// Delayed mode: the pending times are the points' times shifted by 0, start and end, walked by
// one cursor per shift; a time is output once both children cover its window. Eager mode: every
// step of either side queues its shifted times (a cursor per side and shift), and a time is
// output in order once the data decide it: the left values from t fall to false where the
// right child is known (or before the window starts), both children cover the window, or the
// points both know already give true. A time that waits leaves the walk's state as it was, for
// the earlier times later steps may queue.
//
// A step that does not fit (late, repeated, held for a limited time, NaN, beyond the ticks, an
// input time behind the children's data in eager mode, or an eager child whose horizon is not
// its newest output) ends the road: the operator takes the road's state into its caches and
// evaluates there for good. The road gives the outputs the caches give.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/operators/child_side.hpp"
#include "korvo/operators/ticks.hpp"
#include "korvo/operators/time_queue.hpp"
#include "korvo/position_ring.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"

namespace korvo {

// Delayed mode over truth values and numbers has a road, and eager mode over truth values;
// intervals and RoSI mode do not.
template <class T, bool EAGER, bool ROSI>
inline constexpr bool has_until_road =
    !ROSI && (EAGER ? std::is_same_v<T, bool> : !std::is_same_v<T, RobustnessInterval>);

template <class T, bool EAGER>
class UntilRoad {
 public:
  using Output = std::vector<Step<T>>;

  // Whether windows of this interval can take the road: a window that starts after it ends,
  // or one too long for the ticks, is for the caches.
  static bool fits(TimeInterval interval);
  // For an interval that fits; `max_lookahead` is the operator's, which bounds how far back the
  // caches of a hand-over must reach.
  UntilRoad(TimeInterval interval, Duration max_lookahead);

  // The update after both children's (run outside it, so that its frame is not on the stack
  // while they run): takes their outputs and outputs every pending time whose window both
  // cover. False, with nothing taken, when the outputs do not fit the road.
  bool update(const TwoChildren<T>& children, Duration now, Output& out);

  // What a hand-over gives the caches: the kept steps of each side, the left child's first
  // output time and the latest of each, the latest output time, and the pending times in
  // ascending order.
  void fill_caches(RingBuffer<T>& left, RingBuffer<T>& right);
  std::optional<Duration> left_first() const;
  std::optional<Duration> left_latest() const { return latest(left_); }
  std::optional<Duration> right_latest() const { return latest(right_); }
  std::optional<Duration> last_output() const;
  void pending_times(TimeQueue& queue) const;

  // Back to no steps seen; the interval and the capacities stay.
  void restart();
  // Bytes held outside the object.
  std::size_t heap_size() const;

 private:
  using Tick = ticks::Tick;
  struct Sample {
    Tick tick;
    T value{};
  };
  // A merged child time's values (its time is kept apart, in `point_ticks_`, so that the
  // searches over times read dense ticks): the left value held there and the until value of the
  // point alone (the left value met with the right one, or with the undecided value before the
  // right child's first step); then the suffix summary of the front stack of the range the point
  // lies in (the window's, or for the left values before it only the prefix: the ranges never
  // share a point).
  struct NoField {};
  struct Point {
    T left{};
    T until{};
    T suffix_prefix{};
    T suffix_until{};
    // Eager mode: the prefix range's own suffix. An eager walk tries a time before it knows
    // that the time is output, and a time that waits leaves the ranges as they were; its trial
    // must not write into the window's suffixes.
    [[no_unique_address]] std::conditional_t<EAGER, T, NoField> before_prefix{};
  };
  // The suffix of the range before the window start.
  static T& before_suffix(Point& p) {
    if constexpr (EAGER) {
      return p.before_prefix;
    } else {
      return p.suffix_prefix;
    }
  }
  using Position = typename PositionRing<Point>::Position;
  // The points' storage and range as a value, for the walk: both rings grow together, so one
  // mask serves both.
  struct PointSpan {
    Tick* ticks;
    Point* values;
    Position mask;
    Position begin;
    Position end;
    Tick tick(Position p) const { return ticks[p & mask]; }
    Point& operator[](Position p) const { return values[p & mask]; }
    // From the point held at an earlier time: the point held at `t`.
    [[gnu::always_inline]] Position held_at(Position from, Tick t) const {
      while (from + 1 < end && tick(from + 1) <= t) ++from;
      return from;
    }
  };
  // The points as a value, for a walk: its stores into the points and the output list could
  // otherwise alias the rings' fields.
  PointSpan point_span() {
    const typename PositionRing<Tick>::Span ticks = point_ticks_.span();
    return {ticks.entries, points_.span().entries, ticks.mask, ticks.begin, ticks.end};
  }
  using SamplePosition = typename PositionRing<Sample>::Position;

  struct Side {
    PositionRing<Sample> samples;
    // The first sample not merged into a point yet.
    SamplePosition merge_next = 0;
    // One past the newest sample taken; 0 before the first.
    Tick next_from = 0;

    bool has_output() const { return next_from > 0; }
  };

  // A range [lo, hi) of points as a two-stack queue: the points in [lo, mid) carry the suffix
  // summaries of [i, mid), those in [mid, hi) are folded into `back`.
  struct Range {
    Position lo = 0;
    Position mid = 0;
    Position hi = 0;
    bool has_back = false;
    T back_prefix{};
    T back_until{};
  };

  static std::optional<Duration> latest(const Side& side) {
    if (!side.has_output()) return std::nullopt;
    return ticks::to_duration(side.next_from - 1);
  }
  // Takes a side's new outputs: each must ascend strictly past the side's newest sample and the
  // merged times, within the tick limit, hold until the next and hold no NaN. False, with the
  // side as before, otherwise.
  [[gnu::always_inline]] inline bool take(const Output& steps, Side& side);
  // The tick through which a side's child has output everything; false when its horizon lies
  // beyond the ticks.
  [[gnu::always_inline]] static inline bool horizon(const ChildSide<T>& child, const Side& side,
                                                    Tick& tick);
  // Merges the samples of both sides at or before `limit` into points.
  [[gnu::always_inline]] inline void merge(Tick limit);
  // Outputs the pending times whose window both children cover through `limit`, the candidates
  // reaching up to the input time `now`; `Shifts` is the number of distinct shifts, `FromZero`
  // whether the window starts at 0 (so no left values come before it), `NowAhead` whether the
  // input time is at or after the limit (as it is but where a child runs ahead of its inputs).
  template <int Shifts, bool FromZero, bool NowAhead>
  [[gnu::always_inline]] inline void walk(Tick limit, Tick now, Output& out);
  // Calls `walk.operator()<Shifts, FromZero>()` for the road's shifts. The callers' lambdas are
  // forced inline, so that each walk is compiled into its caller as a loop of its own.
  template <class Walk>
  [[gnu::always_inline]] inline void with_shifts(Walk walk) const;
  // The walk with the input time behind the limit, out of line.
  [[gnu::noinline]] void walk_behind(Tick limit, Tick now, Output& out);
  // Eager mode: outputs the pending times in order while the data decide them: once the left
  // values from t fall to the bottom value where the right child is known (or before the
  // window starts), once both children cover the window, or once the candidates both know give
  // the top value. `limit` is the earlier watermark, `right_mark` the right child's.
  template <int Shifts, bool FromZero>
  [[gnu::always_inline]] inline void walk_eager(Tick limit, Tick right_mark, Tick now, Output& out);
  // The first sample of a side the caches would keep, pruned as theirs are with `guard_`; and
  // the side pruned so.
  SamplePosition kept_from(const Side& side) const;
  void prune_samples(Side& side);
  // Prunes a side's samples and makes room for `steps` more; out of line, as it runs rarely.
  [[gnu::noinline]] void make_room(Side& side, std::size_t steps);

  // The window's range: pushes the points up to `hi`, then drops those before `lo`; the range
  // before the window start likewise, with the left values alone.
  template <bool MayShrink>
  [[gnu::always_inline]] static inline void slide_window(Range& r, const PointSpan& points,
                                                         Position lo, Position hi);
  [[gnu::always_inline]] static inline void slide_before(Range& r, const PointSpan& points,
                                                         Position lo, Position hi);
  // The until value of a non-empty window range, and the meet of a non-empty range before it.
  [[gnu::always_inline]] static inline T window_until(const Range& r, const PointSpan& points);
  [[gnu::always_inline]] static inline T before_meet(const Range& r, const PointSpan& points);

  Duration max_lookahead_;
  Side left_;
  Side right_;
  // The merged child times and their values, at the same positions.
  PositionRing<Tick> point_ticks_;
  PositionRing<Point> points_;
  // One past the newest merged time; 0 before the first point.
  Tick merged_next_ = 0;
  // The left child's first output time, once it has one.
  Tick left_first_ = 0;
  // The latest step time the road takes: every window end stays below ticks::no_tick.
  Tick tick_limit_ = 0;
  Tick start_tick_ = 0;
  Tick end_tick_ = 0;
  // The distinct shifts 0, start and end in ascending order; per shift the first point whose
  // shifted time may still be pending.
  Tick shift_ticks_[3] = {0, 0, 0};
  int shift_count_ = 0;
  Position cursors_[3] = {0, 0, 0};
  // Per shift the next pending time its cursor gives; ticks::no_tick once it has passed every
  // point.
  Tick next_[3] = {ticks::no_tick, ticks::no_tick, ticks::no_tick};
  // Eager mode: per side and shift, the first sample whose shifted time may still be pending,
  // and that time (ticks::no_tick past the samples); the first left sample after the latest
  // time walked that may hold the bottom value.
  SamplePosition side_cursors_[2][3] = {};
  Tick side_next_[2][3] = {};
  SamplePosition fall_cursor_ = 0;
  // The points held at the latest time walked, at its window start and at its window end.
  Position held_at_t_ = 0;
  Position held_at_start_ = 0;
  Position held_at_end_ = 0;
  // The left values of [held at t, held at the window start) and the summaries of
  // [held at the window start, held at the window end].
  Range before_;
  Range window_;
  // One past the latest output time; 0 before the first.
  Tick out_next_ = 0;
  // Whether both sides have output at an update (the caches walk from then on).
  bool walked_ = false;
  // The earliest time the caches' latest walk met: the first output, else the latest one.
  Tick guard_ = 0;
  // Eager mode: the earlier watermark as of the latest update.
  Tick limit_ = 0;
  // The earliest time the right child's outputs before the left child's first shift to, when
  // that lies before the left child's first output; ticks::no_tick otherwise.
  Tick early_right_first_ = ticks::no_tick;
};

extern template class UntilRoad<bool, false>;
extern template class UntilRoad<double, false>;
extern template class UntilRoad<bool, true>;

}  // namespace korvo
