// Delayed Until's windows as running summaries, so that consecutive complete windows cost
// amortised O(1) each instead of one pass over every window.
//
// Over the candidates p1 < ... < pn of a window, each with the left value L and the right
// value R held there, the value is the join over i of (L1 and ... and Li and Ri). A run of
// candidates folds to a summary (prefix = the meet of its L, until = its value), and two runs
// in time order combine as (p1, u1) then (p2, u2) = (p1 and p2, u1 or (p1 and u2)). The
// combination is associative wherever `and` distributes over `or`: on truth values, and on
// numbers and interval bounds without NaN, whose NaN-ignoring minimum and maximum are those of
// one total order (-0 below +0). Each result is then one of the values the window fold meets or
// joins, so the two give the same bits.
//
// The value of t over [ws, we] is (the left values over [t, ws]) and (the summary of the
// candidates ws, then the child times in (ws, we]). Two sliding queues keep those runs: the
// child times in (t, ws] and those in (ws, last candidate]; a time moves from the second to
// the first as the window start passes it. Each is a two-stack queue (suffix summaries on the
// front stack, a running summary of the back one), so every child time is pushed and dropped
// once. The sweep gives up, for the caller to fold the window in full, on a NaN or a step whose
// hold ends before the next step; it starts over after a child step at or before the times it
// has taken, or for a time before the last one it served; and it leaves windows of a few steps,
// which a fold passes for less, to the fold until a fold meets a long one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/operators/lattice.hpp"
#include "korvo/operators/settled_horizon.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"

namespace korvo {

// Moves the cursors `l` and `r` of two caches walked together past their steps at the next
// child time at or before `last`, which it writes to `time`; false when neither has one left.
template <class T>
[[gnu::always_inline]] inline bool next_child_time(const RingBuffer<T>& left, std::size_t& l,
                                                   const RingBuffer<T>& right, std::size_t& r,
                                                   Duration last, Duration& time) {
  const bool left_next = l < left.size() && !(last < left[l].timestamp);
  const bool right_next = r < right.size() && !(last < right[r].timestamp);
  if (!left_next && !right_next) return false;
  if (!right_next) {
    time = left[l].timestamp;
  } else if (!left_next) {
    time = right[r].timestamp;
  } else {
    time = std::min(left[l].timestamp, right[r].timestamp);
  }
  if (left_next && left[l].timestamp == time) ++l;
  if (right_next && right[r].timestamp == time) ++r;
  return true;
}

// A run of Until candidates folded: the meet of their left values, and the join over them of
// (the left values up to each one) and (its right value).
template <class T>
struct UntilSummary {
  T prefix;
  T until;

  // The summary of no candidates: `then` gives the other run's bits on either side (a summary's
  // values hold no NaN).
  static constexpr UntilSummary none() { return {Meet<T>::identity(), Join<T>::identity()}; }

  // This run, then `next` after it in time. (The undecided number is NaN, which RoSI's points
  // over numbers may hold; truth values and intervals hold none there.)
  [[gnu::always_inline]] UntilSummary then(const UntilSummary& next) const {
    if constexpr (std::is_same_v<T, double>) {
      return {Meet<T>::combine(prefix, next.prefix),
              Join<T>::combine(until, Meet<T>::combine(prefix, next.until))};
    } else {
      return {Meet<T>::combine_ordered(prefix, next.prefix),
              Join<T>::combine_ordered(until, Meet<T>::combine_ordered(prefix, next.until))};
    }
  }
};

// The summary of a sliding range [lo, hi) of one update's candidate points, both ends only
// moving forward: a two-stack queue over the array, the front part's suffix summaries beside
// it, so every point is summarised a bounded number of times. With `LeftOnly` the range keeps
// only the meet of its left values, a third of the work, for the ranges whose until value no
// one reads.
template <class T, bool LeftOnly = false>
class SlidingRange {
 public:
  using Summary = UntilSummary<T>;

  void reset() {
    lo_ = mid_ = hi_ = 0;
    back_.reset();
  }
  [[gnu::always_inline]] void advance(std::size_t lo, std::size_t hi,
                                      const std::vector<Summary>& points) {
    // A range that has not moved is summarised already.
    if (lo == lo_ && hi == hi_) return;
    move(lo, hi, points);
  }
  std::optional<Summary> total() const requires(!LeftOnly) {
    if (lo_ == mid_) return back_;
    return back_ ? suffix_[lo_].then(*back_) : suffix_[lo_];
  }
  // `total`, the empty summary for an empty range.
  Summary total_or_none() const requires(!LeftOnly) {
    if (lo_ == mid_) return back_ ? *back_ : Summary::none();
    return back_ ? suffix_[lo_].then(*back_) : suffix_[lo_];
  }
  // The meet of the range's left values; absent for an empty range.
  std::optional<T> left_meet() const requires LeftOnly {
    if (lo_ == mid_) return back_ ? std::optional<T>(back_->prefix) : std::nullopt;
    return back_ ? combine(suffix_[lo_], *back_).prefix : suffix_[lo_].prefix;
  }
  // `left_meet`, the meet's identity for an empty range.
  T left_meet_or_identity() const requires LeftOnly {
    if (lo_ == mid_) return back_ ? back_->prefix : Meet<T>::identity();
    return back_ ? combine(suffix_[lo_], *back_).prefix : suffix_[lo_].prefix;
  }
  std::size_t heap_size() const { return suffix_.capacity() * sizeof(Summary); }

 private:
  // Two runs in time order. (Left values hold no NaN: the sweep gives up on one.)
  static Summary combine(const Summary& a, const Summary& b) {
    if constexpr (LeftOnly) {
      return {Meet<T>::combine_ordered(a.prefix, b.prefix), a.until};
    } else {
      return a.then(b);
    }
  }

  void move(std::size_t lo, std::size_t hi, const std::vector<Summary>& points);

  std::vector<Summary> suffix_;
  std::size_t lo_ = 0;
  std::size_t mid_ = 0;
  std::size_t hi_ = 0;
  std::optional<Summary> back_;
};

// RoSI: what a queued time keeps between updates of its values at the child times through the
// sweep's settled horizon (both children settled there, the input time not before it), which no
// later update changes: an update then sweeps only the child times after the horizon.
template <class T>
struct RosiKept {
  Duration time;
  // The meet of the left value held at t and the left values over (t, min(ws, horizon)].
  T prefix;
  // The summary of the candidate ws (where settled) and the child times in
  // (ws, min(we, horizon)]; the empty summary where none.
  UntilSummary<T> window;
  // Whether a value among those is not exact.
  bool open;
};

// RoSI: what every kept time whose window started by the kept horizon and reaches the input
// time meets among one update's new points, and the bounds on such a time t that decide its
// window's tests.
template <class T>
struct KeptRoad {
  // The new points through the horizon, those after it up to the input time, and the left
  // values after it up to the end of the right child's settled data; whether a value not exact
  // is among the former, or among all.
  UntilSummary<T> settled{};
  UntilSummary<T> rest{};
  T raised{};
  bool settled_open = false;
  bool open = false;
  // The new points through the horizon, and up to the input time.
  std::size_t settled_count = 0;
  std::size_t now_count = 0;
  // Whether t + end + the right reach fits for every time swept; from whole_from on, windows
  // reach the input time.
  bool fits = false;
  Duration whole_from = Duration::zero();
  // The times on the road: [from, through].
  Duration from = Duration::open_end();
  Duration through = Duration::zero();
  // Both children settled through the window end for t <= final_through; the right child not
  // known a reach past the window end for t > raise_after (for every t when absent).
  std::optional<Duration> final_through;
  std::optional<Duration> raise_after;

  [[gnu::always_inline]] bool holds(Duration t) const { return !(t < from) && !(through < t); }
};

// RoSI: one update's candidate points (the cached child times after the horizon of the kept
// values, ascending) with the sliding ranges over them, and every queued time's kept values. A
// point holds its left value (the meet's identity where only the right child has a step) and its
// right factor, and the counts of values that are not exact before it on each side. The storage
// is kept between updates, so no update allocates once it has grown.
template <class T>
struct RosiSweep {
  std::vector<Duration> times;
  std::vector<UntilSummary<T>> points;
  std::vector<std::size_t> left_open;
  std::vector<std::size_t> right_open;
  // Left values over (t, ws], split at the horizon, the window's summary, split likewise, and
  // the left values over the raised part of the window after the horizon.
  SlidingRange<T, true> before_settled;
  SlidingRange<T, true> before_rest;
  SlidingRange<T> window_settled;
  SlidingRange<T> window_rest;
  SlidingRange<T, true> raised;
  // The first point after t, after the window start, after min(ws, horizon), after
  // min(we, horizon), after the last candidate and after the raise limit of the latest time
  // swept; the first right step after its window start.
  std::size_t after_t = 0;
  std::size_t after_start = 0;
  std::size_t after_settled_start = 0;
  std::size_t after_settled_end = 0;
  std::size_t after_last = 0;
  std::size_t after_raise = 0;
  std::size_t right_after_start = 0;

  // The kept times whose windows started by `base` and reach the input time.
  KeptRoad<T> road;

  // The kept values of the queued times through `base`, ascending (absent: none kept), and
  // those of this update's times through `horizon`, for the next one.
  std::vector<RosiKept<T>> kept;
  std::vector<RosiKept<T>> next_kept;
  std::size_t kept_at = 0;
  std::optional<Duration> base;
  std::optional<Duration> horizon;
  // Whether this update's times have all been swept, so that `next_kept` is complete.
  bool complete = true;

  // Per point p, as the start of a window: the index of the left step held at p (`no_step`
  // where none), the candidate's value from its right factor, and whether that is not exact;
  // the summary of the points after p through the horizon (up to the input time, for p after
  // the horizon), and the meet of the left values after p up to the end of the right child's
  // settled data.
  struct PointStart {
    std::size_t held;
    T first;
    bool open;
  };
  static constexpr std::size_t no_step = static_cast<std::size_t>(-1);
  std::vector<PointStart> starts;
  std::vector<UntilSummary<T>> after_point;
  std::vector<T> left_after_point;
  // The first point after the latest time swept as a window start at a point.
  std::size_t point_at = 0;

  // The number of points; the arrays may hold room for more.
  std::size_t count = 0;

  // Room for n points, kept once grown.
  void make_room(std::size_t n) {
    if (times.size() < n) {
      times.resize(n);
      points.resize(n);
      starts.resize(n);
      after_point.resize(n);
      left_after_point.resize(n);
    }
    if (left_open.size() < n + 1) {
      left_open.resize(n + 1);
      right_open.resize(n + 1);
    }
  }
  // Moves `index` past the points at or before t.
  void pass(std::size_t& index, Duration t) const {
    while (index < count && !(t < times[index])) ++index;
  }
  // The summary of the points [lo, hi), and the meet of their left values: folded on the spot
  // while there are few points, else from `range`, whose ends then only move forward.
  [[gnu::always_inline]] UntilSummary<T> total(SlidingRange<T>& range, std::size_t lo,
                                               std::size_t hi) {
    if (count <= few_points) {
      UntilSummary<T> s = UntilSummary<T>::none();
      for (std::size_t i = lo; i < hi; ++i) s = s.then(points[i]);
      return s;
    }
    range.advance(lo, hi, points);
    return range.total_or_none();
  }
  [[gnu::always_inline]] T left_meet(SlidingRange<T, true>& range, std::size_t lo, std::size_t hi) {
    if (count <= few_points) {
      T m = Meet<T>::identity();
      for (std::size_t i = lo; i < hi; ++i) m = Meet<T>::combine_ordered(m, points[i].prefix);
      return m;
    }
    range.advance(lo, hi, points);
    return range.left_meet_or_identity();
  }
  static constexpr std::size_t few_points = 8;
  // The kept values of t, if any; times come in ascending order.
  const RosiKept<T>* kept_for(Duration t) {
    while (kept_at < kept.size() && kept[kept_at].time < t) ++kept_at;
    return kept_at < kept.size() && kept[kept_at].time == t ? &kept[kept_at] : nullptr;
  }
  ExactPrefix left_exact;
  ExactPrefix right_exact;

  // The child steps an update stored: kept values over them no longer hold.
  template <class Steps>
  void stored(const Steps& left_steps, const Steps& right_steps) {
    for (const auto& step : left_steps) stored(step, left_exact);
    for (const auto& step : right_steps) stored(step, right_exact);
  }
  template <class Step>
  void stored(const Step& step, ExactPrefix& exact) {
    if (base && !(*base < step.timestamp)) forget();
    exact.stored(step);
  }
  void clear() {
    forget();
    left_exact = {};
    right_exact = {};
  }
  void forget() {
    base.reset();
    kept.clear();
  }
  // After a sweep over the whole queue up to the first time that waits: the values kept for
  // the next update.
  void finish() {
    if (complete && horizon) {
      kept.swap(next_kept);
      base = horizon;
    } else {
      forget();
    }
    next_kept.clear();
  }
  std::size_t heap_size() const {
    return times.capacity() * sizeof(Duration) + points.capacity() * sizeof(UntilSummary<T>) +
           (left_open.capacity() + right_open.capacity()) * sizeof(std::size_t) +
           (kept.capacity() + next_kept.capacity()) * sizeof(RosiKept<T>) +
           starts.capacity() * sizeof(PointStart) +
           after_point.capacity() * sizeof(UntilSummary<T>) +
           left_after_point.capacity() * sizeof(T) + before_settled.heap_size() +
           before_rest.heap_size() + window_settled.heap_size() + window_rest.heap_size() +
           raised.heap_size();
  }
};

template <class T>
class UntilSweep {
 public:
  // Never used: the operator folds every window in full (tests hold the two against each
  // other).
  void disable() { usable_ = false; }
  bool usable() const { return usable_; }
  // After a reset: usable again, holding nothing.
  void restart() {
    usable_ = true;
    short_windows_ = false;
    clear();
  }
  // A window was folded in full over this many candidates: a short window is cheaper folded,
  // so the summaries serve again only once windows grow long.
  void folded(std::size_t candidates) { short_windows_ = candidates < long_window; }
  // A child step at `t` was stored: the summaries built over it no longer hold.
  void stored(Duration t) {
    if (primed_ && !(through_ < t)) clear();
  }

  // The value of t, whose window [ws, we] both children cover, with `at_t` the left value held
  // at t and `last` the last candidate (min(we, the input time)); absent when the sweep cannot
  // serve and the window must be folded in full.
  std::optional<T> value(Duration t, Duration ws, Duration last, const T& at_t,
                         const RingBuffer<T>& left, const RingBuffer<T>& right);

  // Bytes held outside the object.
  std::size_t heap_size() const { return before_start_.heap_size() + in_window_.heap_size(); }

 private:
  struct Summary {
    T prefix;
    T until;
  };
  // The values held at a child time: the left one, and the right one if there is one yet.
  struct Held {
    T left{};
    T right{};
    bool has_right = false;
  };
  struct Entry {
    Duration time;
    Held held;
    // On a front stack: the summary of this entry and every later one of the stack.
    Summary summary;
  };

  // (Every summary value is one of the held values `fits` let in, or a left value where no
  // right one holds: none is NaN.)
  static Summary then(const Summary& a, const Summary& b) {
    return {Meet<T>::combine_ordered(a.prefix, b.prefix),
            Join<T>::combine_ordered(a.until, Meet<T>::combine_ordered(a.prefix, b.until))};
  }
  static Summary point(const Held& h) {
    return {h.left,
            Meet<T>::combine(h.left, h.has_right ? h.right : RobustnessSemantics<T>::undecided())};
  }
  // Whether the summaries can take the values: NaN breaks the distributive law they rest on.
  static bool fits(const Held& h) { return !has_nan(h.left) && !(h.has_right && has_nan(h.right)); }

  // A two-stack queue of child times with their summaries.
  class Queue {
   public:
    void clear() {
      front_.clear();
      back_.clear();
    }
    std::size_t size() const { return front_.size() + back_.size(); }
    void push(Duration time, const Held& held, const Summary& s) {
      back_total_ = back_.empty() ? s : then(back_total_, s);
      back_.push_back({time, held, s});
    }
    // Drops the times at or before t, pushing each into `next` (if any) with its left value
    // alone, and leaves the values held at the last one dropped in `held_at` (if any).
    void drop_through(Duration t, Queue* next, Held* held_at);
    std::optional<Summary> total() const {
      if (front_.empty()) {
        if (back_.empty()) return std::nullopt;
        return back_total_;
      }
      if (back_.empty()) return front_.back().summary;
      return then(front_.back().summary, back_total_);
    }

    std::size_t heap_size() const { return (front_.capacity() + back_.capacity()) * sizeof(Entry); }

   private:
    static void pass(const Entry& e, Queue* next, Held* held_at) {
      if (next != nullptr) next->push(e.time, e.held, {e.held.left, e.held.left});
      if (held_at != nullptr) *held_at = e.held;
    }
    // Moves the back stack onto the front one, each entry with the summary of itself and every
    // later entry.
    void flip();

    std::vector<Entry> front_;  // oldest last
    std::vector<Entry> back_;   // oldest first
    Summary back_total_{};
  };

  void clear() {
    primed_ = false;
    before_start_.clear();
    in_window_.clear();
  }
  // Starts over at t: the values held at ws, the left steps in (t, ws], nothing taken past ws.
  bool prime(Duration t, Duration ws, const RingBuffer<T>& left, const RingBuffer<T>& right);

  // Pushes the child times in (through_, last] into the window queue, each with the values
  // held there.
  bool take(Duration last, const RingBuffer<T>& left, const RingBuffer<T>& right);

  // Windows of fewer child times than these fold for less than the summaries cost: the sweep
  // hands short windows to the fold, and takes them back once a fold meets a long one.
  static constexpr std::size_t short_window = 4;
  static constexpr std::size_t long_window = 8;

  Queue before_start_;
  Queue in_window_;
  // The values held at the window start of the last time served.
  Held held_;
  // The last time served, and the latest child time taken.
  Duration last_t_;
  Duration through_;
  bool primed_ = false;
  bool usable_ = true;
  bool short_windows_ = false;
};

extern template class SlidingRange<bool>;
extern template class SlidingRange<double>;
extern template class SlidingRange<RobustnessInterval>;
extern template class SlidingRange<bool, true>;
extern template class SlidingRange<double, true>;
extern template class SlidingRange<RobustnessInterval, true>;
extern template class UntilSweep<bool>;
extern template class UntilSweep<double>;
extern template class UntilSweep<RobustnessInterval>;

}  // namespace korvo
