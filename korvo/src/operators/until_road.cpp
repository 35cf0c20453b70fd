#include "korvo/operators/until_road.hpp"

#include <algorithm>

#include "korvo/operators/lattice.hpp"

namespace korvo {

namespace {

using ticks::Tick;

template <class T>
[[gnu::always_inline]] inline T meet(const T& a, const T& b) {
  return Meet<T>::combine_ordered(a, b);
}
template <class T>
[[gnu::always_inline]] inline T join(const T& a, const T& b) {
  return Join<T>::combine_ordered(a, b);
}

}  // namespace

template <class T, bool EAGER>
bool UntilRoad<T, EAGER>::fits(TimeInterval interval) {
  Tick end_tick = 0;
  return interval.start <= interval.end && ticks::tick_of(interval.end, end_tick) &&
         end_tick < ticks::no_tick / 2;
}

template <class T, bool EAGER>
UntilRoad<T, EAGER>::UntilRoad(TimeInterval interval, Duration max_lookahead)
    : max_lookahead_(max_lookahead) {
  start_tick_ = ticks::to_tick(interval.start);
  end_tick_ = ticks::to_tick(interval.end);
  // Steps up to the limit keep every window end below no_tick.
  tick_limit_ = ticks::no_tick - 1 - end_tick_;
  for (const Tick shift : {Tick{0}, start_tick_, end_tick_}) {
    if (shift_count_ == 0 || shift_ticks_[shift_count_ - 1] != shift) {
      shift_ticks_[shift_count_++] = shift;
    }
  }
  restart();
}

template <class T, bool EAGER>
void UntilRoad<T, EAGER>::restart() {
  for (Side* side : {&left_, &right_}) {
    side->samples.clear();
    side->merge_next = 0;
    side->next_from = 0;
  }
  point_ticks_.clear();
  points_.clear();
  merged_next_ = 0;
  left_first_ = 0;
  for (Position& cursor : cursors_) cursor = 0;
  for (Tick& next : next_) next = ticks::no_tick;
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < 3; ++k) {
      side_cursors_[side][k] = 0;
      side_next_[side][k] = ticks::no_tick;
    }
  }
  fall_cursor_ = 0;
  held_at_t_ = held_at_start_ = held_at_end_ = 0;
  before_ = {};
  window_ = {};
  out_next_ = 0;
  walked_ = false;
  guard_ = 0;
  limit_ = 0;
  early_right_first_ = ticks::no_tick;
}

template <class T, bool EAGER>
std::size_t UntilRoad<T, EAGER>::heap_size() const {
  return (left_.samples.capacity() + right_.samples.capacity()) * sizeof(Sample) +
         point_ticks_.capacity() * sizeof(Tick) + points_.capacity() * sizeof(Point);
}

template <class T, bool EAGER>
bool UntilRoad<T, EAGER>::take(const Output& steps, Side& side) {
  if (steps.empty()) return true;
  // The caches' pruning as of the latest update, only when the ring would grow: it drops the
  // same steps whenever it runs.
  if (side.samples.size() + steps.size() > side.samples.capacity()) [[unlikely]]
    make_room(side, steps.size());
  const SamplePosition kept_end = side.samples.end();
  // Strictly after the side's newest sample and every merged time.
  Tick from = std::max(side.next_from, merged_next_);
  for (const Step<T>& step : steps) {
    Tick tick = 0;
    if (!ticks::takes(step, from, tick_limit_, tick) || has_nan(step.value)) {
      side.samples.assign_range(side.samples.begin(), kept_end);
      return false;
    }
    side.samples.push_back(Sample{tick, step.value});
    from = tick + 1;
  }
  if (&side == &left_ && !left_.has_output()) {
    left_first_ = left_.samples[kept_end].tick;
    // The earliest time the right child's outputs so far shift to: the caches queue it before
    // they know the left child's first output, and give it up only at their first walk.
    if (right_.has_output()) {
      const Tick x = right_.samples[right_.samples.begin()].tick;
      Tick earliest = x;
      for (int k = 0; k < shift_count_; ++k) {
        if (shift_ticks_[k] <= x) earliest = x - shift_ticks_[k];
      }
      early_right_first_ = earliest < left_first_ ? earliest : ticks::no_tick;
    }
  }
  side.next_from = from;
  return true;
}

template <class T, bool EAGER>
bool UntilRoad<T, EAGER>::horizon(const ChildSide<T>& child, const Side& side, Tick& tick) {
  tick = side.next_from - 1;
  const std::optional<Duration> known = child.known_through();
  return !known || ticks::tick_of(*known, tick);
}

template <class T, bool EAGER>
bool UntilRoad<T, EAGER>::update(const TwoChildren<T>& children, Duration now, Output& out) {
  const SamplePosition left_end = left_.samples.end();
  const Tick left_next_from = left_.next_from;
  const SamplePosition right_end = right_.samples.end();
  const Tick right_next_from = right_.next_from;
  if (!take(children.left.outputs(), left_)) return false;
  if (!take(children.right.outputs(), right_)) {
    left_.samples.assign_range(left_.samples.begin(), left_end);
    left_.next_from = left_next_from;
    return false;
  }
  if (!left_.has_output() || !right_.has_output()) return true;
  // The earlier watermark, as the caches find it (a horizon beyond the ticks limits nothing).
  Tick left_mark = 0;
  Tick right_mark = 0;
  const bool left_fits = horizon(children.left, left_, left_mark);
  const bool right_fits = horizon(children.right, right_, right_mark);
  const Tick now_tick =
      now.seconds > ticks::max_whole_seconds ? ticks::no_tick : ticks::to_tick(now);
  if constexpr (EAGER) {
    // The eager road follows children whose outputs are complete through their newest one,
    // fed no later than the input time.
    if (!left_fits || !right_fits || left_mark != left_.next_from - 1 ||
        right_mark != right_.next_from - 1 || now_tick < std::max(left_mark, right_mark))
        [[unlikely]] {
      left_.samples.assign_range(left_.samples.begin(), left_end);
      left_.next_from = left_next_from;
      right_.samples.assign_range(right_.samples.begin(), right_end);
      right_.next_from = right_next_from;
      return false;
    }
  } else {
    if (!left_fits) left_mark = ticks::no_tick - 1;
    if (!right_fits) right_mark = ticks::no_tick - 1;
  }
  const Tick limit = std::min(left_mark, right_mark);
  merge(limit);
  // The caches prune before the first time their walk met: the walk's first output, else the
  // latest output.
  guard_ = out_next_ > 0 ? out_next_ - 1 : 0;
  if constexpr (EAGER) {
    with_shifts([&]<int Shifts, bool FromZero>() __attribute__((always_inline)) {
      walk_eager<Shifts, FromZero>(limit, right_mark, now_tick, out);
    });
  } else if (now_tick >= limit) [[likely]] {
    with_shifts([&]<int Shifts, bool FromZero>() __attribute__((always_inline)) {
      walk<Shifts, FromZero, true>(limit, now_tick, out);
    });
  } else {
    walk_behind(limit, now_tick, out);
  }
  if (!walked_) [[unlikely]] {
    // The caches' first walk also meets the times the right child's earlier outputs queued
    // before the left child's first output, which have no value.
    walked_ = true;
    guard_ = std::min(guard_, early_right_first_);
  }
  if constexpr (EAGER) limit_ = limit;
  // Later times hold the point held at the latest time walked, or a later one.
  point_ticks_.pop_front_to(held_at_t_);
  points_.pop_front_to(held_at_t_);
  return true;
}

template <class T, bool EAGER>
void UntilRoad<T, EAGER>::merge(Tick limit) {
  const typename PositionRing<Sample>::Span left = left_.samples.span();
  const typename PositionRing<Sample>::Span right = right_.samples.span();
  SamplePosition l = left_.merge_next;
  SamplePosition r = right_.merge_next;
  while (true) {
    const Tick lt = l < left.end ? left[l].tick : ticks::no_tick;
    const Tick rt = r < right.end ? right[r].tick : ticks::no_tick;
    const Tick x = std::min(lt, rt);
    if (x > limit) break;
    l += lt == x ? 1 : 0;
    r += rt == x ? 1 : 0;
    // Before the left child's first step no time has a value.
    if (l == left.begin) continue;
    point_ticks_.push_back(x);
    Point& p = points_.push_slot();
    p.left = left[l - 1].value;
    // Before the right child's first step the point's until value is its left value met with
    // the undecided one (which the numbers' meet leaves out).
    p.until = r > right.begin ? meet(p.left, right[r - 1].value)
                              : Meet<T>::combine(p.left, RobustnessSemantics<T>::undecided());
  }
  left_.merge_next = l;
  right_.merge_next = r;
  // Every step at or before the limit has been merged: a later one there would come late.
  if (merged_next_ <= limit) merged_next_ = limit + 1;
}

template <class T, bool EAGER>
template <bool MayShrink>
void UntilRoad<T, EAGER>::slide_window(Range& r, const PointSpan& points, Position lo,
                                       Position hi) {
  if (MayShrink && hi < r.hi) [[unlikely]] {
    // An input time behind the last window's end: the range starts over from its low end.
    r.mid = r.hi = r.lo;
    r.has_back = false;
  }
  for (Position p = r.hi; p < hi; ++p) {
    const Point& q = points[p];
    if (!r.has_back) {
      r.back_prefix = q.left;
      r.back_until = q.until;
      r.has_back = true;
    } else {
      r.back_until = join(r.back_until, meet(r.back_prefix, q.until));
      r.back_prefix = meet(r.back_prefix, q.left);
    }
  }
  r.hi = hi;
  r.lo = lo;
  if (lo < r.mid) return;
  // The front stack is empty: the back one becomes it, each point with the summary of itself
  // and every later one.
  if (lo < hi) {
    Point& last = points[hi - 1];
    last.suffix_prefix = last.left;
    last.suffix_until = last.until;
    for (Position p = hi - 1; p-- > lo;) {
      Point& q = points[p];
      const Point& next = points[p + 1];
      q.suffix_until = join(q.until, meet(q.left, next.suffix_until));
      q.suffix_prefix = meet(q.left, next.suffix_prefix);
    }
  }
  r.mid = hi;
  r.has_back = false;
}

template <class T, bool EAGER>
void UntilRoad<T, EAGER>::slide_before(Range& r, const PointSpan& points, Position lo,
                                       Position hi) {
  for (Position p = r.hi; p < hi; ++p) {
    const T& v = points[p].left;
    r.back_prefix = r.has_back ? meet(r.back_prefix, v) : v;
    r.has_back = true;
  }
  r.hi = hi;
  r.lo = lo;
  if (lo < r.mid) return;
  if (lo < hi) {
    before_suffix(points[hi - 1]) = points[hi - 1].left;
    for (Position p = hi - 1; p-- > lo;) {
      before_suffix(points[p]) = meet(points[p].left, before_suffix(points[p + 1]));
    }
  }
  r.mid = hi;
  r.has_back = false;
}

template <class T, bool EAGER>
T UntilRoad<T, EAGER>::window_until(const Range& r, const PointSpan& points) {
  if (r.lo == r.mid) return r.back_until;
  const Point& front = points[r.lo];
  return r.has_back ? join(front.suffix_until, meet(front.suffix_prefix, r.back_until))
                    : front.suffix_until;
}

template <class T, bool EAGER>
T UntilRoad<T, EAGER>::before_meet(const Range& r, const PointSpan& points) {
  if (r.lo == r.mid) return r.back_prefix;
  const T& front = before_suffix(points[r.lo]);
  return r.has_back ? meet(front, r.back_prefix) : front;
}

template <class T, bool EAGER>
template <class Walk>
void UntilRoad<T, EAGER>::with_shifts(Walk walk) const {
  if (shift_count_ == 2) {
    if (start_tick_ == 0) {
      walk.template operator()<2, true>();
    } else {
      walk.template operator()<2, false>();
    }
  } else if (shift_count_ == 1) {
    walk.template operator()<1, true>();
  } else {
    walk.template operator()<3, false>();
  }
}

template <class T, bool EAGER>
void UntilRoad<T, EAGER>::walk_behind(Tick limit, Tick now, Output& out) {
  with_shifts([&]<int Shifts, bool FromZero>() __attribute__((always_inline)) {
    walk<Shifts, FromZero, false>(limit, now, out);
  });
}

template <class T, bool EAGER>
template <int Shifts, bool FromZero, bool NowAhead>
void UntilRoad<T, EAGER>::walk(Tick limit, Tick now, Output& out) {
  if (limit < end_tick_ || point_ticks_.empty()) return;
  // The pending times through here have their whole window covered by both children.
  const Tick last_pending = limit - end_tick_;
  const PointSpan points = point_span();
  const Position end = points.end;
  Position cursors[Shifts];
  Tick shifts[Shifts];
  Tick next[Shifts];
  // Times before the left child's first output never have a value; earlier outputs are final.
  Tick floor = std::max(out_next_, left_first_);
#pragma GCC unroll 3
  for (int k = 0; k < Shifts; ++k) {
    shifts[k] = shift_ticks_[k];
    next[k] = next_[k];
    Position c = cursors_[k];
    if (next[k] == ticks::no_tick) {
      // The cursor had passed every point: the new ones may give it times again. Once a time
      // has been output, every new point's shifted times lie after it (the point lies past
      // the limit its window end was within).
      if (out_next_ == 0) {
        while (c < end && points.tick(c) < floor + shifts[k]) ++c;
      }
      next[k] = c < end ? points.tick(c) - shifts[k] : ticks::no_tick;
    }
    cursors[k] = c;
  }
  Position ht = held_at_t_;
  Position hs = held_at_start_;
  Position he = held_at_end_;
  Range window = window_;
  Range before = before_;
  const Tick start = start_tick_;
  const Tick span = end_tick_;
  Tick first = ticks::no_tick;
  while (true) {
    Tick t = next[0];
#pragma GCC unroll 3
    for (int k = 1; k < Shifts; ++k) t = std::min(t, next[k]);
    if (t > last_pending) break;
    const Tick ws = t + start;
    // The candidates reach up to the input time.
    const Tick last = NowAhead ? t + span : std::min(t + span, now);
    if (!NowAhead && last < ws) break;
    // A shift that gives t has a point at t plus the shift: the one held there.
    bool hit[Shifts];
    Position at[Shifts];
#pragma GCC unroll 3
    for (int k = 0; k < Shifts; ++k) {
      hit[k] = next[k] == t;
      at[k] = cursors[k];
      if (!hit[k]) continue;
      const Position c = ++cursors[k];
      next[k] = c < end ? points.tick(c) - shifts[k] : ticks::no_tick;
    }
    first = std::min(first, t);
    floor = t + 1;
    if (hit[0]) {
      ht = at[0];
    } else {
      ht = points.held_at(ht, t);
    }
    if constexpr (FromZero) {
      hs = ht;
    } else if (hit[1]) {
      hs = at[1];
    } else {
      if (hs < ht) hs = ht;
      hs = points.held_at(hs, ws);
    }
    if (NowAhead && hit[Shifts - 1]) {
      he = at[Shifts - 1];
    } else {
      // An input time behind the last window's end: the window's end goes back.
      if (!NowAhead && points.tick(he) > last) he = hs;
      if (he < hs) he = hs;
      he = points.held_at(he, last);
    }
    slide_window<!NowAhead>(window, points, hs, he + 1);

    T value = window_until(window, points);
    if constexpr (!FromZero) {
      slide_before(before, points, ht, hs);
      if (before.lo < before.hi) value = meet(before_meet(before, points), value);
    }
    out.push_back(output_step(value, ticks::to_duration(t)));
  }
#pragma GCC unroll 3
  for (int k = 0; k < Shifts; ++k) {
    cursors_[k] = cursors[k];
    next_[k] = next[k];
  }
  held_at_t_ = ht;
  held_at_start_ = hs;
  held_at_end_ = he;
  window_ = window;
  if constexpr (!FromZero) before_ = before;
  if (first != ticks::no_tick) {
    out_next_ = floor;
    // The caches prune before the first time their walk met.
    guard_ = first;
  }
}

template <class T, bool EAGER>
template <int Shifts, bool FromZero>
void UntilRoad<T, EAGER>::walk_eager(Tick limit, Tick right_mark, Tick now, Output& out) {
  if (point_ticks_.empty()) return;
  const PointSpan points = point_span();
  const typename PositionRing<Sample>::Span sides[2] = {left_.samples.span(),
                                                        right_.samples.span()};
  const typename PositionRing<Sample>::Span& lefts = sides[0];
  // Eager times are queued by every step of either child, not only the merged ones: each side
  // has a cursor per shift. Times at or before the latest output are not pending.
  Tick floor = std::max(out_next_, left_first_);
  SamplePosition cursors[2][Shifts];
  Tick next[2][Shifts];
  Tick shifts[Shifts];
#pragma GCC unroll 3
  for (int k = 0; k < Shifts; ++k) shifts[k] = shift_ticks_[k];
  for (int side = 0; side < 2; ++side) {
#pragma GCC unroll 3
    for (int k = 0; k < Shifts; ++k) {
      SamplePosition c = std::max(side_cursors_[side][k], sides[side].begin);
      Tick n = side_next_[side][k];
      if (n == ticks::no_tick || n < floor) {
        const typename PositionRing<Sample>::Span& s = sides[side];
        while (c < s.end && s[c].tick < floor + shifts[k]) ++c;
        n = c < s.end ? s[c].tick - shifts[k] : ticks::no_tick;
      }
      cursors[side][k] = c;
      next[side][k] = n;
    }
  }
  Position ht = held_at_t_;
  Position hs = held_at_start_;
  Position he = held_at_end_;
  Range window = window_;
  Range before = before_;
  SamplePosition fall = std::max(fall_cursor_, lefts.begin);
  const Tick start = start_tick_;
  const Tick span = end_tick_;
  Tick first = ticks::no_tick;
  while (true) {
    Tick t = next[0][0];
    for (int side = 0; side < 2; ++side) {
#pragma GCC unroll 3
      for (int k = 0; k < Shifts; ++k) t = std::min(t, next[side][k]);
    }
    // A time after either child's data waits, and every later one with it.
    if (t > limit) break;
    const Tick ws = t + start;
    const Tick we = t + span;
    const Tick last = std::min(we, now);
    if (last < ws) break;
    // The walk's state moves on only with a time that is output: a time that waits may be
    // preceded by times the next steps queue, which need the state as it is.
    Position tht = ht;
    Position ths = hs;
    Position the = he;
    Range twindow = window;
    Range tbefore = before;
    SamplePosition tfall = fall;
    tht = points.held_at(tht, t);
    // The left values from t on fall to the bottom value first at the held one, or at the first
    // later left step that holds it; the fall decides t once the right child is known there,
    // or before the window starts.
    bool decided;
    if (Meet<T>::is_short_circuit(points[tht].left)) {
      decided = true;
    } else {
      while (tfall < lefts.end &&
             (lefts[tfall].tick <= t || !Meet<T>::is_short_circuit(lefts[tfall].value))) {
        ++tfall;
      }
      const Tick f = tfall < lefts.end ? lefts[tfall].tick : ticks::no_tick;
      decided = f <= last && (f < ws || f <= right_mark);
    }
    // The candidates both children know: from the window start through the earlier watermark.
    T value = Join<T>::identity();
    if (ws <= limit) {
      if constexpr (FromZero) {
        ths = tht;
      } else {
        if (ths < tht) ths = tht;
        ths = points.held_at(ths, ws);
      }
      if (the < ths) the = ths;
      the = points.held_at(the, last);
      slide_window<false>(twindow, points, ths, the + 1);
      value = window_until(twindow, points);
      if constexpr (!FromZero) {
        slide_before(tbefore, points, tht, ths);
        if (tbefore.lo < tbefore.hi) value = meet(before_meet(tbefore, points), value);
      }
    }
    // Final once decided by the fall, once the window is complete, or once the value is top.
    if (!decided && limit < we && !Join<T>::is_short_circuit(value)) break;
    ht = tht;
    hs = ths;
    he = the;
    window = twindow;
    before = tbefore;
    fall = tfall;
    for (int side = 0; side < 2; ++side) {
#pragma GCC unroll 3
      for (int k = 0; k < Shifts; ++k) {
        if (next[side][k] != t) continue;
        const typename PositionRing<Sample>::Span& s = sides[side];
        const SamplePosition c = ++cursors[side][k];
        next[side][k] = c < s.end ? s[c].tick - shifts[k] : ticks::no_tick;
      }
    }
    first = std::min(first, t);
    floor = t + 1;
    out.push_back(output_step(value, ticks::to_duration(t)));
  }
  for (int side = 0; side < 2; ++side) {
#pragma GCC unroll 3
    for (int k = 0; k < Shifts; ++k) {
      side_cursors_[side][k] = cursors[side][k];
      side_next_[side][k] = next[side][k];
    }
  }
  held_at_t_ = ht;
  held_at_start_ = hs;
  held_at_end_ = he;
  window_ = window;
  if constexpr (!FromZero) before_ = before;
  fall_cursor_ = fall;
  if (first != ticks::no_tick) {
    out_next_ = floor;
    guard_ = first;
  }
}

template <class T, bool EAGER>
auto UntilRoad<T, EAGER>::kept_from(const Side& side) const -> SamplePosition {
  // The caches drop a step when the next one lies at or before the guard and the step lies
  // more than the lookahead before the side's newest: they keep from the first step at or after
  // that cutoff, or from the one in force at the guard, whichever comes first.
  const PositionRing<Sample>& s = side.samples;
  if (s.size() < 2 || side.merge_next <= s.begin()) return s.begin();
  Tick keep = 0;
  const Tick newest = s.back().tick;
  const Tick cutoff =
      ticks::tick_of(max_lookahead_, keep) && keep < newest ? newest - keep : Tick{0};
  // The first sample after `tick` among the merged ones.
  auto after = [&](Tick tick) {
    SamplePosition lo = s.begin();
    SamplePosition hi = side.merge_next;
    while (lo < hi) {
      const SamplePosition mid = lo + (hi - lo) / 2;
      if (tick < s[mid].tick) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  const SamplePosition at_cutoff = cutoff > 0 ? after(cutoff - 1) : s.begin();
  Tick guard = guard_;
  if constexpr (EAGER) {
    // The eager caches also keep the steps held a window's end before the earlier watermark.
    guard = std::min(guard, limit_ > end_tick_ ? limit_ - end_tick_ : Tick{0});
  }
  const SamplePosition after_guard = after(guard);
  const SamplePosition held_at_guard = after_guard > s.begin() ? after_guard - 1 : s.begin();
  return std::min(at_cutoff, held_at_guard);
}

template <class T, bool EAGER>
void UntilRoad<T, EAGER>::prune_samples(Side& side) {
  side.samples.pop_front_to(kept_from(side));
}

template <class T, bool EAGER>
void UntilRoad<T, EAGER>::make_room(Side& side, std::size_t steps) {
  prune_samples(side);
  // Room for twice what is kept, and for a few dozen steps at least, so that the next pruning
  // comes only after as many steps again.
  const std::size_t room = std::max<std::size_t>(2 * (side.samples.size() + steps), 64);
  side.samples.reserve(room);
}

template <class T, bool EAGER>
void UntilRoad<T, EAGER>::fill_caches(RingBuffer<T>& left, RingBuffer<T>& right) {
  for (Side* side : {&left_, &right_}) prune_samples(*side);
  ticks::append_samples(left_.samples, left);
  ticks::append_samples(right_.samples, right);
}

template <class T, bool EAGER>
std::optional<Duration> UntilRoad<T, EAGER>::left_first() const {
  if (!left_.has_output()) return std::nullopt;
  return ticks::to_duration(left_first_);
}

template <class T, bool EAGER>
std::optional<Duration> UntilRoad<T, EAGER>::last_output() const {
  if (out_next_ == 0) return std::nullopt;
  return ticks::to_duration(out_next_ - 1);
}

template <class T, bool EAGER>
void UntilRoad<T, EAGER>::pending_times(TimeQueue& queue) const {
  const Tick floor = std::max(out_next_, left_.has_output() ? left_first_ : Tick{0});
  std::vector<Tick> times;
  for (const Side* side : {&left_, &right_}) {
    for (SamplePosition p = side->samples.begin(); p < side->samples.end(); ++p) {
      const Tick x = side->samples[p].tick;
      for (int k = 0; k < shift_count_; ++k) {
        if (x >= shift_ticks_[k] && x - shift_ticks_[k] >= floor) {
          times.push_back(x - shift_ticks_[k]);
        }
      }
    }
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  for (const Tick t : times) queue.insert(ticks::to_duration(t));
}

template class UntilRoad<bool, false>;
template class UntilRoad<double, false>;
template class UntilRoad<bool, true>;

}  // namespace korvo
