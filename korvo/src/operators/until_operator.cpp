#include "korvo/operators/until_operator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "korvo/formula_text.hpp"
#include "korvo/operators/lattice.hpp"
#include "korvo/operators/settled_horizon.hpp"
#include "korvo/stack_guard.hpp"

namespace korvo {

namespace {

std::optional<Duration> earlier(std::optional<Duration> a, std::optional<Duration> b) {
  if (!a || !b) return std::nullopt;
  return std::min(*a, *b);
}

void raise(std::optional<Duration>& field, Duration t) { field = field ? std::max(*field, t) : t; }

// A cached child step's value at t: unchanged when the step lies at t or t is within `known`
// (absent: nothing known yet); otherwise widened by the child's reach against `watermark`.
template <class T>
[[gnu::always_inline]] inline T held_value(const Step<T>& step, Duration t,
                                           std::optional<Duration> known, Reach reach,
                                           Duration watermark) {
  if (t <= step.timestamp || (known && t <= *known)) return step.value;
  return widen(step.value, t, reach, watermark);
}

bool within(Duration t, std::optional<Duration> horizon) { return horizon && t <= *horizon; }

// Whether a + b + c fits in a duration.
bool sums_fit(Duration a, Duration b, Duration c) {
  std::uint64_t seconds;
  if (__builtin_add_overflow(a.seconds, b.seconds, &seconds) ||
      __builtin_add_overflow(seconds, c.seconds, &seconds)) {
    return false;
  }
  // The nanoseconds carry at most 2 seconds.
  return !__builtin_add_overflow(seconds, std::uint64_t{2}, &seconds);
}

// is_exact for a value known to hold no NaN, as the RoSI sweep makes sure of its values.
template <class T>
[[gnu::always_inline]] inline bool is_exact_without_nan(const T& v) {
  if constexpr (std::is_same_v<T, RobustnessInterval>) {
    return std::bit_cast<std::uint64_t>(v.lower) == std::bit_cast<std::uint64_t>(v.upper);
  } else {
    return is_exact(v);
  }
}

// RoSI: value or ((a and b and c) and the undecided value), what a right value not seen yet
// could still add over the prefix a and b and c, for operands that hold no NaN, as the sweep
// makes sure of its values: an interval keeps its lower bound and takes the higher upper one,
// so only the prefix's upper bound counts; a number joins the prefix; a truth value stays.
template <class T>
[[gnu::always_inline]] inline T raised_by(const T& value, const T& a, const T& b, const T& c) {
  if constexpr (std::is_same_v<T, RobustnessInterval>) {
    return {value.lower,
            ordered_max(value.upper, ordered_min(a.upper, ordered_min(b.upper, c.upper)))};
  } else if constexpr (std::is_same_v<T, double>) {
    return Join<T>::combine(value, ordered_min(a, ordered_min(b, c)));
  } else {
    return value;
  }
}

// RoSI: the fewest queued times an update sweeps instead of folding each window.
constexpr std::size_t rosi_sweep_min_queue = 8;

// RoSI: how far a child's cached data count as final. That is through its latest exact output,
// and also wherever its inputs are known a whole lookahead (and reach) further and every cached
// value before is exact: there every change point has been output, and a held exact value is
// the robustness itself even between sparse exact outputs.
// `exact` says how far the cached steps are known to be exact, and moves on with the scan.
// (Out of line: the common case is decided inline by `settled_through`.)
template <class T>
[[gnu::noinline]] std::optional<Duration> settled_by_scan(const RingBuffer<T>& cache,
                                                          Duration watermark,
                                                          std::optional<Duration> max_seen,
                                                          Duration lookahead, Reach reach,
                                                          ExactPrefix& exact) {
  const Duration span = settling_span(lookahead, reach);
  const std::optional<Duration> by_horizon = settled_by_horizon(cache, watermark, span, exact);
  // A child without lookahead outputs its change points in order, so its latest exact output
  // settles everything before it. One with lookahead may still reveal a change point before an
  // exact output (an Until's exact value at t, while its right child's change point t' < t
  // comes later): only the horizon counts there.
  if (!span.is_zero()) return by_horizon;
  const std::optional<Duration> by_exact = earlier(watermark, max_seen);
  if (!by_horizon) return by_exact;
  return by_exact ? std::max(*by_exact, *by_horizon) : by_horizon;
}

// A child without lookahead or reach whose latest output is exact is settled through its
// watermark, where no scan could take it further: decided here, without the call.
template <class T>
[[gnu::always_inline]] inline std::optional<Duration> settled_through(
    const RingBuffer<T>& cache, Duration watermark, std::optional<Duration> max_seen,
    Duration lookahead, Reach reach, ExactPrefix& exact) {
  if (lookahead.is_zero() && reach.first.is_zero() && reach.second.is_zero() && max_seen &&
      !(*max_seen < watermark)) {
    return watermark;
  }
  return settled_by_scan(cache, watermark, max_seen, lookahead, reach, exact);
}

// The window of an evaluation time t: [t + start, t + end], of which the candidates reach only
// up to the input time.
struct Window {
  Duration start;
  Duration end;
  Duration last_candidate;
};

// The left child folded over [t, t']: the meet, whether every value folded is exact (RoSI),
// and the time at which the meet fell to the bottom value (eager).
template <class T, bool EAGER, bool ROSI>
struct LeftPrefix {
  T value;
  bool exact = true;
  std::optional<Duration> bottom_since;

  [[gnu::always_inline]] LeftPrefix(const T& at_t, Duration t) : value(at_t) {
    if constexpr (ROSI) exact = is_exact(at_t);
    if constexpr (EAGER) {
      if (is_bottom(at_t)) bottom_since = t;
    }
  }
  [[gnu::always_inline]] void fold(const Step<T>& step) {
    value = Meet<T>::combine(value, step.value);
    if constexpr (ROSI) exact = exact && is_exact(step.value);
    if constexpr (EAGER) {
      if (!bottom_since && is_bottom(value)) bottom_since = step.timestamp;
    }
  }
};

// One candidate t' of an evaluation time t: the left child folded over [t, t'], and the right
// child's latest step at or before t' (none before its first).
template <class T, bool EAGER, bool ROSI>
struct Candidate {
  Duration time;
  // The window start, the first candidate.
  bool first;
  LeftPrefix<T, EAGER, ROSI> prefix;
  const Step<T>* right;

  // Whether the right step holds at the candidate.
  [[gnu::always_inline]] bool right_holds() const {
    return right != nullptr && time < right->hold_until;
  }

  // Joins the candidate's value v into `fold`, the join over the candidates before it; the first
  // value is taken as it is, so that a NaN there stays.
  [[gnu::always_inline]] void join_into(T& fold, const T& v) const {
    fold = first ? v : Join<T>::combine(fold, v);
  }
};

// What the walk decided for one queued time.
template <class T>
struct Decision {
  enum Kind {
    // The time and every later one wait for more data.
    Wait,
    // The time will never have a value: it leaves the queue without an output.
    GiveUp,
    // The output is final: it leaves the queue.
    Final,
    // RoSI: the output may still narrow; the time stays queued.
    Provisional,
  };
  Kind kind;
  T value{};
};

// One walk's view of the children, and each mode's rule for one queued time over it.
template <class T, bool EAGER, bool ROSI>
class Evaluator {
 public:
  using Candidate = korvo::Candidate<T, EAGER, ROSI>;
  using Decision = korvo::Decision<T>;

  Evaluator(const RingBuffer<T>& left, const RingBuffer<T>& right, Duration left_watermark,
            Duration right_watermark, const TimeInterval& interval, Duration now,
            UntilSweep<T>* sweep)
      : sweep_(sweep),
        left_(left),
        right_(right),
        left_watermark_(left_watermark),
        right_watermark_(right_watermark),
        interval_(interval),
        now_(now) {}

  // RoSI: how far each child's data are final, and how far a held value reaches.
  void settle(std::optional<Duration> left_max_seen, std::optional<Duration> right_max_seen,
              const ChildSide<T>& left_child, const ChildSide<T>& right_child,
              RosiSweep<T>& sweep) {
    left_reach_ = left_child.op().reach();
    right_reach_ = right_child.op().reach();
    left_settled_ = settled_through(left_, left_watermark_, left_max_seen, left_child.lookahead(),
                                    left_reach_, sweep.left_exact);
    right_settled_ = settled_through(right_, right_watermark_, right_max_seen,
                                     right_child.lookahead(), right_reach_, sweep.right_exact);
  }

  // Delayed: a time waits until both children cover its whole window; then its value is final.
  [[gnu::always_inline]] Decision delayed(Duration t) const {
    const Window w = window_of(t);
    if (left_watermark_ < w.end || right_watermark_ < w.end) return {Decision::Wait};
    const Start s = start_of(t, w);
    if (!s.held) return {s.otherwise};
    if (sweep_ != nullptr) {
      const std::optional<T> summed =
          sweep_->value(t, w.start, w.last_candidate, s.held->value, left_, right_);
      if (summed) return {Decision::Final, *summed};
    }
    T value{};
    std::size_t candidates = 0;
    visit_candidates(t, w, s.after_t, s.held->value, [&](const Candidate& k) {
      k.join_into(value, complete_value(k));
      ++candidates;
      return true;
    });
    if (sweep_ != nullptr) sweep_->folded(candidates);
    return {Decision::Final, value};
  }

  // Eager: a time is final once its window is complete, once its value is top, or once the left
  // prefix fell to the bottom value with every earlier candidate decided.
  [[gnu::always_inline]] Decision eager(Duration t) const {
    const Window w = window_of(t);
    const Start s = start_of(t, w);
    if (!s.held) return {s.otherwise};
    T value{};
    bool open = false;
    const bool decided_early =
        !visit_candidates(t, w, s.after_t, s.held->value, [&](const Candidate& k) {
          if (!open && decided_by_fall(k, t, w)) {
            // This candidate and every later one are bottom.
            k.join_into(value, Join<T>::identity());
            return false;
          }
          open = open || undecided(k);
          k.join_into(value, known_value(k));
          return true;
        });
    if (decided_early) return {Decision::Final, value};
    const bool complete = w.end <= left_watermark_ && w.end <= right_watermark_;
    if (!complete && !is_top(value)) return {Decision::Wait};
    return {Decision::Final, value};
  }

  // RoSI: every time gets an output; it is final once every earlier time is, every value used
  // is exact and both children are settled through the window's end. A provisional output is
  // raised by what a right change point not seen yet could still add.
  [[gnu::always_inline]] Decision rosi(Duration t, bool earlier_final) const {
    const Window w = window_of(t);
    const Start s = start_of(t, w);
    if (!s.held) return {s.otherwise};
    const T at_t = held_value(*s.held, t, left_settled_, left_reach_, left_watermark_);
    // The prefix at the last candidate up to the window start or, if later, the end of the
    // right child's settled data.
    const Duration raise_limit = std::max(w.start, right_settled_.value_or(Duration::zero()));
    T raise_prefix = at_t;
    T value{};
    bool exact = true;
    visit_candidates(t, w, s.after_t, at_t, [&](const Candidate& k) {
      k.join_into(value, bounded_value(k, exact));
      if (k.time <= raise_limit) raise_prefix = k.prefix.value;
      exact = exact && k.prefix.exact;
      return true;
    });
    if (earlier_final && exact && within(w.end, left_settled_) && within(w.end, right_settled_)) {
      return {Decision::Final, value};
    }
    if (right_watermark_ < w.end + right_reach_.second) {
      value = Join<T>::combine(value, Meet<T>::combine(raise_prefix, Semantics::undecided()));
    }
    return {Decision::Provisional, value};
  }

  // RoSI over every queued time of the update in one sweep: the candidate points of both caches
  // with their right factors, then, per time, sliding ranges over them (see until_sweep.hpp),
  // so an update costs the queue plus the caches instead of a fold per window. The candidate
  // value at p is (the prefix) and (the right part), the prefix widened where the left child is
  // not settled: as and is associative, that widening moves into p's right factor.
  //
  // Through the settled horizon (both children settled, the input time not before it) no point
  // changes any more, so each queued time keeps what it has met there for the next update
  // (`RosiKept`): an update lays out and sweeps only the points after the previous horizon, and
  // costs the queue plus the new points. Values are kept only while the horizon does not fall
  // and no child step is stored at or before it (`RosiSweep::stored`); otherwise the update
  // sweeps every cached point again. False when a new point holds a NaN, where the law the
  // ranges rest on fails: then each time is folded in full.
  bool sweep_rosi(RosiSweep<T>& st) const {
    st.horizon.reset();
    if (left_settled_ && right_settled_) {
      st.horizon = std::min({*left_settled_, *right_settled_, now_});
    }
    if (st.base && (!st.horizon || *st.horizon < *st.base)) st.forget();
    // The points after the kept ones: room for all of them, written in place and cut to the
    // count at the end.
    std::size_t l = st.base ? left_.upper_bound_near_back(*st.base) : 0;
    std::size_t r = st.base ? right_.upper_bound_near_back(*st.base) : 0;
    st.make_room(left_.size() - l + right_.size() - r);
    st.left_open[0] = 0;
    st.right_open[0] = 0;
    st.after_t = st.after_start = st.after_settled_start = st.after_settled_end = 0;
    st.after_last = st.after_raise = 0;
    st.right_after_start = r;
    st.point_at = 0;
    st.kept_at = 0;
    st.complete = true;
    st.next_kept.clear();
    std::size_t n = 0;
    Duration p;
    while (true) {
      const std::size_t left_before = l;
      if (!next_child_time(left_, l, right_, r, Duration::open_end(), p)) break;
      const bool left_step = l != left_before;
      if ((left_step && has_nan(left_[l - 1].value)) ||
          (r > 0 && right_[r - 1].timestamp == p && has_nan(right_[r - 1].value))) {
        st.forget();
        return false;
      }
      const CandidatePoint c = candidate_point(p, left_step, l, r);
      st.times[n] = p;
      st.points[n] = c.point;
      st.starts[n] = {l > 0 ? l - 1 : RosiSweep<T>::no_step, first_candidate(c.right).until,
                      c.right.open};
      st.left_open[n + 1] = st.left_open[n] + (c.left_open ? 1 : 0);
      st.right_open[n + 1] = st.right_open[n] + (c.right.open ? 1 : 0);
      ++n;
    }
    st.count = n;
    // Few points are folded on the spot, without the ranges.
    if (n > RosiSweep<T>::few_points) {
      st.before_settled.reset();
      st.before_rest.reset();
      st.window_settled.reset();
      st.window_rest.reset();
      st.raised.reset();
    }
    summarise_new_points(st);
    return true;
  }

  // What every kept time whose window started by the kept horizon and reaches the input time
  // (a time on the kept road) meets among the new points: the ones through the horizon, the
  // ones after it up to the input time, and the left values after it up to the end of the right
  // child's settled data; and the bounds on such a time that decide its window's tests.
  void summarise_new_points(RosiSweep<T>& st) const {
    std::size_t n = 0;
    st.pass(n, now_);
    std::size_t settled = 0;
    if (st.horizon) st.pass(settled, *st.horizon);
    std::size_t raised = settled;
    if (right_settled_) st.pass(raised, std::min(*right_settled_, now_));
    KeptRoad<T>& road = st.road;
    road.settled_open = st.left_open[settled] > 0 || st.right_open[settled] > 0;
    road.open = st.left_open[n] > 0 || st.right_open[n] > 0;
    road.settled_count = settled;
    road.now_count = n;
    // From each new point p on, from the newest back: the points after it through the horizon
    // (up to the input time, for p after the horizon), and the left values after it up to the
    // end of the right child's settled data. Where the run after the horizon ends, it is what
    // every kept time meets after the horizon; the run before it, what they meet through it.
    UntilSummary<T> from = UntilSummary<T>::none();
    T left_from = Meet<T>::identity();
    for (std::size_t i = n; i-- > 0;) {
      if (i + 1 == settled) {
        road.rest = from;
        road.raised = left_from;
        from = UntilSummary<T>::none();
      }
      st.after_point[i] = from;
      st.left_after_point[i] = left_from;
      from = st.points[i].then(from);
      if (i < raised) left_from = Meet<T>::combine_ordered(st.points[i].prefix, left_from);
    }
    if (settled == 0) {
      road.settled = UntilSummary<T>::none();
      road.rest = from;
      road.raised = left_from;
    } else {
      road.settled = from;
    }
    // A time swept here lies at or before the input time, so that t + end + the right reach,
    // which the window's tests add up, fits for every one when it fits for the input time.
    road.from = Duration::open_end();
    road.through = Duration::zero();
    const Duration end = interval_.end;
    road.fits = sums_fit(now_, end, right_reach_.second);
    if (!road.fits) return;
    road.whole_from = saturating_sub(now_, end);
    road.final_through.reset();
    if (left_settled_ && right_settled_) {
      road.final_through = checked_sub(std::min(*left_settled_, *right_settled_), end);
    }
    road.raise_after = checked_sub(right_watermark_, end + right_reach_.second);
    if (!st.base) return;
    const std::optional<Duration> through_start = checked_sub(*st.base, interval_.start);
    if (!through_start) return;
    // t + start <= base, and t + end >= now.
    road.through = *through_start;
    road.from = road.whole_from;
  }

  // `rosi_swept` for a time at the new point i, with nothing kept, whose window starts at t
  // and reaches the input time: the window is the candidate t, then the points after it, whose
  // runs are summarised once per update.
  [[gnu::always_inline]] Decision rosi_at_point(Duration t, bool earlier_final, std::size_t i,
                                                RosiSweep<T>& st) const {
    const KeptRoad<T>& road = st.road;
    const typename RosiSweep<T>::PointStart& start = st.starts[i];
    const Step<T>& held = left_[start.held];
    const T at_t = held_value(held, t, left_settled_, left_reach_, left_watermark_);
    const UntilSummary<T> window =
        UntilSummary<T>{Meet<T>::identity(), start.first}.then(st.after_point[i]);
    const bool settled = i < road.settled_count;
    const T value =
        Meet<T>::combine_ordered(at_t, (settled ? window.then(road.rest) : window).until);
    const std::size_t n = road.now_count;
    const bool open_at_t = !is_exact(at_t) || start.open;
    const bool open = open_at_t || st.left_open[n] != st.left_open[i + 1] ||
                      st.right_open[n] != st.right_open[i + 1];
    if (settled) {
      const std::size_t h = road.settled_count;
      st.next_kept.push_back({t, at_t, window,
                              open_at_t || st.left_open[h] != st.left_open[i + 1] ||
                                  st.right_open[h] != st.right_open[i + 1]});
    }
    if (earlier_final && !open && road.final_through && !(*road.final_through < t)) {
      return {Decision::Final, value};
    }
    if (!road.raise_after || *road.raise_after < t) {
      return {Decision::Provisional,
              raised_by<T>(value, at_t, Meet<T>::identity(), st.left_after_point[i])};
    }
    return {Decision::Provisional, value};
  }

  // A kept time's values for the next update: what it kept, then the new points through the
  // horizon, which its window meets whole.
  [[gnu::always_inline]] static const RosiKept<T>& keep_through_horizon(const RosiKept<T>& kept,
                                                                        RosiSweep<T>& st) {
    RosiKept<T>& k = st.next_kept.emplace_back(kept);
    k.window = k.window.then(st.road.settled);
    k.open = k.open || st.road.settled_open;
    return k;
  }

  // `rosi_swept` for a time on the kept road: all it meets among the new points is summarised
  // once per update, and its window's tests are bounds on t.
  [[gnu::always_inline]] Decision rosi_kept(Duration t, bool earlier_final, const RosiKept<T>& kept,
                                            RosiSweep<T>& st) const {
    const KeptRoad<T>& road = st.road;
    const bool open = kept.open || road.open;
    const RosiKept<T>& k = keep_through_horizon(kept, st);
    const T& at_start = k.prefix;
    const T value = Meet<T>::combine_ordered(
        at_start, Join<T>::combine_ordered(
                      k.window.until, Meet<T>::combine_ordered(k.window.prefix, road.rest.until)));
    if (earlier_final && !open && road.final_through && !(*road.final_through < t)) {
      return {Decision::Final, value};
    }
    if (!road.raise_after || *road.raise_after < t) {
      return {Decision::Provisional, raised_by(value, at_start, k.window.prefix, road.raised)};
    }
    return {Decision::Provisional, value};
  }

  // `rosi_swept` for a kept time whose window started by the kept horizon and ends before the
  // input time, where the new points it meets are just those through the horizon (the oldest
  // times, mostly, as they turn final): its window is the kept one, then those points. False,
  // with nothing changed, for any other time, and for one the right child's reach can raise.
  [[gnu::always_inline]] bool rosi_kept_ended(Duration t, bool earlier_final,
                                              const RosiKept<T>& kept, RosiSweep<T>& st,
                                              Decision& d) const {
    const KeptRoad<T>& road = st.road;
    // (t lies before the input time, so these fit as t + end + the right reach does.)
    if (!road.fits || *st.base < t + interval_.start) return false;
    const Duration end = t + interval_.end;
    const std::size_t h = road.settled_count;
    if ((h > 0 && end < st.times[h - 1]) || (h < road.now_count && !(end < st.times[h]))) {
      return false;
    }
    if (right_watermark_ < end + right_reach_.second) return false;
    const RosiKept<T>& k = keep_through_horizon(kept, st);
    const T value = Meet<T>::combine_ordered(k.prefix, k.window.until);
    if (earlier_final && !k.open && within(end, left_settled_) && within(end, right_settled_)) {
      d = {Decision::Final, value};
    } else {
      d = {Decision::Provisional, value};
    }
    return true;
  }

  // `rosi` for the next queued time of a sweep; times come in ascending order.
  [[gnu::always_inline]] Decision rosi_swept(Duration t, bool earlier_final,
                                             RosiSweep<T>& st) const {
    const RosiKept<T>* kept = st.kept_for(t);
    if (kept != nullptr) {
      if (st.road.holds(t)) return rosi_kept(t, earlier_final, *kept, st);
      if (Decision d; rosi_kept_ended(t, earlier_final, *kept, st, d)) return d;
    } else if (interval_.start.is_zero() && st.road.fits && !(t < st.road.whole_from)) {
      // A new point of its own, the newest times mostly, with its held step holding at t.
      st.pass(st.point_at, t);
      const std::size_t i = st.point_at - 1;
      if (st.point_at > 0 && st.point_at <= st.road.now_count && st.times[i] == t &&
          !(left_watermark_ < t) && st.starts[i].held != RosiSweep<T>::no_step &&
          t < left_[st.starts[i].held].hold_until &&
          !has_nan(held_value(left_[st.starts[i].held], t, left_settled_, left_reach_,
                              left_watermark_))) {
        return rosi_at_point(t, earlier_final, i, st);
      }
    }
    return rosi_off_road(t, earlier_final, kept, st);
  }

  // `rosi_swept` for a time off the kept road: its window meets the new points in ranges of
  // their own. (Kept out of the walk, which the times on the road run through.)
  [[gnu::noinline]] Decision rosi_off_road(Duration t, bool earlier_final, const RosiKept<T>* kept,
                                           RosiSweep<T>& st) const {
    const Window w = window_of(t);
    RosiKept<T> k;
    const bool kept_start = st.base && w.start <= *st.base;
    if (kept != nullptr) {
      // A kept time passed the gate, which nothing below its horizon can undo.
      if (w.last_candidate < w.start) return {Decision::Wait};
      k = *kept;
    } else {
      // A time without kept values is mostly one of the newest, after the kept horizon.
      const bool newest = !st.base || *st.base < t;
      const Start s =
          start_of(t, w, newest ? left_.upper_bound_near_back(t) : left_.upper_bound_near_ends(t));
      if (!s.held) return {s.otherwise};
      const T at_t = held_value(*s.held, t, left_settled_, left_reach_, left_watermark_);
      if constexpr (std::is_same_v<T, double>) {
        // Over numbers a held value widened past the left child's data is the undecided NaN,
        // which a meet with the ranges' identity for a point without a left step would turn
        // into that identity, where the fold keeps the NaN: such a time is folded.
        if (has_nan(at_t)) {
          st.complete = false;
          return rosi(t, earlier_final);
        }
      }
      k = newest ? RosiKept<T>{t, at_t, UntilSummary<T>::none(), !is_exact(at_t)}
                 : kept_from_caches(t, w, *st.base, at_t, s.after_t);
    }
    const bool settled_start = st.horizon && w.start <= *st.horizon;
    const Duration raise_limit =
        std::min(std::max(w.start, right_settled_.value_or(Duration::zero())), w.last_candidate);
    st.pass(st.after_t, t);
    st.pass(st.after_start, w.start);
    st.pass(st.after_last, w.last_candidate);
    st.pass(st.after_raise, raise_limit);
    if (st.horizon) {
      st.pass(st.after_settled_start, std::min(w.start, *st.horizon));
      st.pass(st.after_settled_end, std::min(w.end, *st.horizon));
    }
    // The new points in (t, ws] and in (ws, we] up to the horizon, and the rest after it.
    const std::size_t before_mid = std::max(st.after_t, st.after_settled_start);
    const std::size_t window_mid = std::max(st.after_start, st.after_settled_end);

    // The prefix at the window start, the first candidate.
    T at_start = k.prefix;
    if (!interval_.start.is_zero()) {
      k.prefix = Meet<T>::combine_ordered(k.prefix,
                                          st.left_meet(st.before_settled, st.after_t, before_mid));
      at_start = Meet<T>::combine_ordered(k.prefix,
                                          st.left_meet(st.before_rest, before_mid, st.after_start));
    }

    RightFactor f{Meet<T>::identity(), false};
    if (!kept_start) {
      while (st.right_after_start < right_.size() &&
             !(w.start < right_[st.right_after_start].timestamp)) {
        ++st.right_after_start;
      }
      f = right_factor(w.start,
                       st.right_after_start > 0 ? &right_[st.right_after_start - 1] : nullptr);
    }
    const UntilSummary<T> first = first_candidate(f);
    const UntilSummary<T> window_settled = st.total(st.window_settled, st.after_start, window_mid);
    if (kept_start) {
      k.window = k.window.then(window_settled);
    } else if (settled_start) {
      k.window = first.then(window_settled);
      k.open = k.open || f.open;
    }
    const UntilSummary<T> from_start =
        (settled_start ? k.window : first)
            .then(st.total(st.window_rest, window_mid, st.after_last));
    const T value = Meet<T>::combine(at_start, from_start.until);

    const auto opened = [](const std::vector<std::size_t>& open, std::size_t lo, std::size_t hi) {
      return hi > lo && open[hi] != open[lo];
    };
    const bool open = k.open || (!settled_start && f.open) ||
                      opened(st.left_open, st.after_t, st.after_last) ||
                      opened(st.right_open, st.after_start, st.after_last);
    if (st.horizon && !(*st.horizon < t)) {
      k.time = t;
      k.open = k.open || opened(st.left_open, st.after_t, st.after_settled_end) ||
               opened(st.right_open, st.after_start, st.after_settled_end);
      st.next_kept.push_back(k);
    }
    if (earlier_final && !open && within(w.end, left_settled_) && within(w.end, right_settled_)) {
      return {Decision::Final, value};
    }
    if (right_watermark_ < w.end + right_reach_.second) {
      // Only a raised time needs this range; its ends only move forward either way.
      return {Decision::Provisional,
              raised_by(value, at_start, settled_start ? k.window.prefix : Meet<T>::identity(),
                        st.left_meet(st.raised, window_mid, std::max(window_mid, st.after_raise)))};
    }
    return {Decision::Provisional, value};
  }

  // What a queued time through `base` that kept nothing (it waited at the last update) keeps
  // there, from the caches: the left values in (t, min(ws, base)] and, where the window starts
  // by then, its candidates through min(we, base). `after_t` is the first left step after t.
  RosiKept<T> kept_from_caches(Duration t, const Window& w, Duration base, const T& at_t,
                               std::size_t after_t) const {
    RosiKept<T> k{t, at_t, UntilSummary<T>::none(), !is_exact(at_t)};
    const Duration before_end = std::min(w.start, base);
    for (std::size_t i = after_t; i < left_.size() && !(before_end < left_[i].timestamp); ++i) {
      k.prefix = Meet<T>::combine_ordered(k.prefix, left_[i].value);
      k.open = k.open || !is_exact_without_nan(left_[i].value);
    }
    if (base < w.start) return k;
    std::size_t l = left_.upper_bound_near_ends(w.start);
    std::size_t r = right_.upper_bound_near_ends(w.start);
    const RightFactor first = right_factor(w.start, r > 0 ? &right_[r - 1] : nullptr);
    k.window = first_candidate(first);
    k.open = k.open || first.open;
    const Duration end = std::min(w.end, base);
    Duration p;
    while (true) {
      const std::size_t left_before = l;
      if (!next_child_time(left_, l, right_, r, end, p)) break;
      const CandidatePoint c = candidate_point(p, l != left_before, l, r);
      k.window = k.window.then(c.point);
      k.open = k.open || c.left_open || c.right.open;
    }
    return k;
  }

 private:
  using Semantics = RobustnessSemantics<T>;

  [[gnu::always_inline]] Window window_of(Duration t) const {
    const Duration end = t + interval_.end;
    return {t + interval_.start, end, std::min(end, now_)};
  }

  // Where the candidates of t start: the left step holding at t and the index of the first left
  // step after t. Without a held step t has no candidates, yet (`Wait`) or ever (`GiveUp`).
  struct Start {
    const Step<T>* held = nullptr;
    std::size_t after_t = 0;
    typename Decision::Kind otherwise = Decision::Wait;
  };
  [[gnu::always_inline]] Start start_of(Duration t, const Window& w) const {
    if (left_watermark_ < t) return {};
    // Delayed mode evaluates the earliest queued time, and the cache keeps the steps from the
    // one holding there on.
    if constexpr (!EAGER && !ROSI) return start_of(t, w, left_.upper_bound_near_front(t));
    // Eager mode decides its times soon after the data reach them: they lie among the newest
    // steps.
    if constexpr (EAGER) return start_of(t, w, left_.upper_bound_near_back(t));
    return start_of(t, w, left_.upper_bound_near_ends(t));
  }
  // The same with `after_t`, the index of the first left step after t, known.
  [[gnu::always_inline]] Start start_of(Duration t, const Window& w, std::size_t after_t) const {
    if (left_watermark_ < t) return {};
    if (after_t == 0) {
      // The left child's first output lies after t and everything through its watermark is
      // final: no value at t will ever exist. Giving the time up lets later ones be evaluated.
      return {nullptr, 0, Decision::GiveUp};
    }
    const Step<T>& held = left_[after_t - 1];
    if (!(t < held.hold_until) || w.last_candidate < w.start) return {};
    return {&held, after_t};
  }

  // Calls `visit` with each candidate of t in turn while it returns true; returns whether it saw
  // them all. The candidates are the window start, then every cached child timestamp in
  // (start, last candidate], ascending, each once. `after_t` is the index of the first left step
  // after t and `at_t` the left value at t. One cursor per cache moves on from the window start,
  // so a time costs one pass over its window: the left steps in (t, start] are folded into the
  // prefix before the first candidate and every later one at its own candidate, and the right
  // step at or before a candidate is the one before the right cursor.
  template <class Visit>
  [[gnu::always_inline]] bool visit_candidates(Duration t, const Window& w, std::size_t after_t,
                                               const T& at_t, Visit visit) const {
    std::size_t next_left =
        EAGER ? left_.upper_bound_near_back(w.start) : left_.upper_bound_near_ends(w.start);
    std::size_t next_right =
        EAGER ? right_.upper_bound_near_back(w.start) : right_.upper_bound_near_ends(w.start);
    LeftPrefix<T, EAGER, ROSI> prefix(at_t, t);
    for (std::size_t i = after_t; i < next_left; ++i) prefix.fold(left_[i]);
    Duration time = w.start;
    bool first = true;
    while (true) {
      const Step<T>* right = next_right > 0 ? &right_[next_right - 1] : nullptr;
      if (!visit(Candidate{time, first, prefix, right})) return false;
      first = false;

      const std::size_t left_before = next_left;
      if (!next_child_time(left_, next_left, right_, next_right, w.last_candidate, time)) {
        return true;
      }
      if (next_left != left_before) prefix.fold(left_[left_before]);
    }
  }

  // Delayed: a candidate's value in a window both children cover, the prefix met with the right
  // value where it holds.
  [[gnu::always_inline]] T complete_value(const Candidate& k) const {
    return Meet<T>::combine(k.prefix.value,
                            k.right_holds() ? k.right->value : Semantics::undecided());
  }

  // Whether the right step holds at the candidate and the right child is known there.
  [[gnu::always_inline]] bool right_known(const Candidate& k) const {
    return k.right_holds() && k.time <= right_watermark_;
  }

  // A candidate's value from the values the children have output, undecided where a child is
  // not known.
  [[gnu::always_inline]] T known_value(const Candidate& k) const {
    const T left = k.time <= left_watermark_ ? k.prefix.value : Semantics::undecided();
    const T right = right_known(k) ? k.right->value : Semantics::undecided();
    return Meet<T>::combine(left, right);
  }

  // RoSI: a candidate's value with every bound the children can still move undecided; clears
  // `exact` when the right value used is not exact. Before the right child's first value, where
  // that child is already settled, the candidate is its left part: the missing value is left
  // out, as a missing number is in the NaN-ignoring minimum, instead of staying open for good
  // and holding back the finality of every later time.
  [[gnu::always_inline]] T bounded_value(const Candidate& k, bool& exact) const {
    const T left = within(k.time, left_settled_)
                       ? k.prefix.value
                       : Meet<T>::combine(k.prefix.value, Semantics::undecided());
    if (k.right == nullptr && within(k.time, right_settled_)) return left;
    const T right = right_known(k) ? held_value(*k.right, k.time, right_settled_, right_reach_,
                                                right_watermark_)
                                   : Semantics::undecided();
    exact = exact && is_exact(right);
    return Meet<T>::combine(left, right);
  }

  // RoSI: what the candidate p meets its prefix with: the right part of `bounded_value` (the
  // meet's identity where it leaves the right child out), met with the undecided value where
  // the left child is not settled through p; and whether the right part is not exact. For the
  // sweep, whose values hold no NaN.
  struct RightFactor {
    T value;
    bool open;
  };
  [[gnu::always_inline]] RightFactor right_factor(Duration p, const Step<T>* right) const {
    RightFactor f{Meet<T>::identity(), false};
    if (right != nullptr || !within(p, right_settled_)) {
      const bool known = right != nullptr && p < right->hold_until && p <= right_watermark_;
      f.value = known ? held_value(*right, p, right_settled_, right_reach_, right_watermark_)
                      : Semantics::undecided();
      f.open = !is_exact_without_nan(f.value);
    }
    if (!within(p, left_settled_)) f.value = Meet<T>::combine(Semantics::undecided(), f.value);
    return f;
  }

  // RoSI: the sweep's point at the child time p, which the merge of the caches reached with l
  // and r (`left_step`: with a left step at p): its left value (the meet's identity where only
  // the right child has a step there) and its candidate, whether that left value is not exact,
  // and its right factor.
  struct CandidatePoint {
    UntilSummary<T> point;
    bool left_open;
    RightFactor right;
  };
  [[gnu::always_inline]] CandidatePoint candidate_point(Duration p, bool left_step, std::size_t l,
                                                        std::size_t r) const {
    const T left = left_step ? left_[l - 1].value : Meet<T>::identity();
    const RightFactor f = right_factor(p, r > 0 ? &right_[r - 1] : nullptr);
    return {{left, Meet<T>::combine(left, f.value)}, left_step && !is_exact_without_nan(left), f};
  }
  // RoSI: a window's first candidate, at its start, where only the right factor counts.
  static UntilSummary<T> first_candidate(const RightFactor& f) {
    return {Meet<T>::identity(), Meet<T>::combine(Meet<T>::identity(), f.value)};
  }

  // Eager: whether the left prefix fell to the bottom value at or before the candidate, so that
  // it and every later candidate are bottom, with both children known through t and no right
  // step still to come inside the window before the fall: then t's value is the join of the
  // earlier candidates.
  [[gnu::always_inline]] bool decided_by_fall(const Candidate& k, Duration t,
                                              const Window& w) const {
    const std::optional<Duration> fall = k.prefix.bottom_since;
    return fall && t <= std::min(left_watermark_, right_watermark_) &&
           !(w.start <= *fall && right_watermark_ < *fall);
  }

  // Eager: a candidate beyond the left watermark whose right value is not bottom, so its value
  // is not decided yet.
  [[gnu::always_inline]] bool undecided(const Candidate& k) const {
    return left_watermark_ < k.time && !(right_known(k) && is_bottom(k.right->value));
  }

  UntilSweep<T>* sweep_;
  const RingBuffer<T>& left_;
  const RingBuffer<T>& right_;
  Duration left_watermark_;
  Duration right_watermark_;
  const TimeInterval& interval_;
  Duration now_;
  std::optional<Duration> left_settled_;
  std::optional<Duration> right_settled_;
  Reach left_reach_;
  Reach right_reach_;
};

}  // namespace

// What one walk over the queue hands to the update: the times that left the queue, in walk order
// in `removals_`, the first `prefix` of them being the queue's first entries; and the latest
// time given a final output.
template <class T, bool EAGER, bool ROSI>
struct Until<T, EAGER, ROSI>::Walk {
  std::size_t prefix = 0;
  std::optional<Duration> last_evaluated;
};

template <class T, bool EAGER, bool ROSI>
Until<T, EAGER, ROSI>::Until(TimeInterval interval, OperatorPtr<T> left, OperatorPtr<T> right,
                             Path path)
    : StlOperator<T>(EAGER || ROSI),
      children_(std::move(left), std::move(right)),
      max_lookahead_(interval.end + children_.max_lookahead()),
      interval_(interval),
      start_path_(EAGER && !has_road ? Path::Caches : path),
      road_(make_road(interval, max_lookahead_)) {
  if constexpr (delayed) {
    if (path == Path::Caches) sweep_.disable();
  }
  on_road_ = starts_on_road();
}

template <class T, bool EAGER, bool ROSI>
auto Until<T, EAGER, ROSI>::make_road(TimeInterval interval, Duration max_lookahead) -> Road {
  if constexpr (has_road) {
    return UntilRoad<T, EAGER>(interval, max_lookahead);
  } else {
    return NoSweep{};
  }
}

template <class T, bool EAGER, bool ROSI>
bool Until<T, EAGER, ROSI>::starts_on_road() const {
  if constexpr (has_road) return start_path_ == Path::Road && UntilRoad<T, EAGER>::fits(interval_);
  return false;
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::leave_road() {
  if constexpr (has_road) {
    on_road_ = false;
    road_.fill_caches(left_cache_, right_cache_);
    left_progress_.latest = left_max_seen_ = road_.left_latest();
    right_progress_.latest = right_max_seen_ = road_.right_latest();
    // On the road every child's horizon is its latest output.
    left_watermark_ = left_progress_.latest;
    right_watermark_ = right_progress_.latest;
    first_ts_ = road_.left_first();
    last_evaluated_ = road_.last_output();
    road_.pending_times(eval_queue_);
  }
}

template <class T, bool EAGER, bool ROSI>
Until<T, EAGER, ROSI>::Until(const Until& other)
    : StlOperator<T>(other),
      children_(other.children_),
      left_cache_(other.left_cache_),
      right_cache_(other.right_cache_),
      eval_queue_(other.eval_queue_),
      left_progress_(other.left_progress_),
      right_progress_(other.right_progress_),
      left_watermark_(other.left_watermark_),
      right_watermark_(other.right_watermark_),
      left_max_seen_(other.left_max_seen_),
      right_max_seen_(other.right_max_seen_),
      max_lookahead_(other.max_lookahead_),
      interval_(other.interval_),
      first_ts_(other.first_ts_),
      last_evaluated_(other.last_evaluated_),
      start_path_(other.start_path_),
      sweep_(other.sweep_),
      road_(other.road_),
      on_road_(other.on_road_) {}

template <class T, bool EAGER, bool ROSI>
OperatorPtr<T> Until<T, EAGER, ROSI>::clone() const {
  stack_guard::ensure();
  return std::make_unique<Until>(*this);
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::fmt(std::string& out) const {
  stack_guard::ensure();
  formula_text::write_until(out, children_.left.op(), interval_, children_.right.op());
}

template <class T, bool EAGER, bool ROSI>
SignalSet Until<T, EAGER, ROSI>::get_signal_identifiers() {
  stack_guard::ensure();
  return children_.get_signal_identifiers();
}

template <class T, bool EAGER, bool ROSI>
Path Until<T, EAGER, ROSI>::path() const {
  // Over truth values and numbers the caches' summaries are not the road.
  if constexpr (has_road) return on_road_ ? Path::Road : Path::Caches;
  if constexpr (delayed) return sweep_.usable() ? Path::Road : Path::Caches;
  return start_path_;
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::buffer(const Output& steps, RingBuffer<T>& cache,
                                   std::optional<Duration>& max_seen) {
  for (const Step<T>& step : steps) {
    if constexpr (delayed) {
      // The summaries rest on each cached step holding until the next one.
      if (step.hold_until != Duration::open_end()) sweep_.disable();
      sweep_.stored(step.timestamp);
    }
    times_.push_back(step.timestamp);
    if (pins_robustness(step.value)) raise(max_seen, step.timestamp);
    const bool late = !cache.empty() && step.timestamp < cache.back().timestamp;
    cache.insert_step(step);
    if (late) late_times_.push_back(step.timestamp);
  }
}

template <class T, bool EAGER, bool ROSI>
bool Until<T, EAGER, ROSI>::holds_window_of(Duration t) const {
  return !left_cache_.empty() && !(t < left_cache_.front().timestamp) && !right_cache_.empty() &&
         !(t + interval_.start < right_cache_.front().timestamp);
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::queue_times(std::optional<Duration> lower_watermark) {
  // Mostly one child step per update: nothing to sort.
  if (times_.size() > 1) {
    std::sort(times_.begin(), times_.end());
    times_.erase(std::unique(times_.begin(), times_.end()), times_.end());
  }
  for (const Duration ts : times_) {
    const bool late = !late_times_.empty() &&
                      std::find(late_times_.begin(), late_times_.end(), ts) != late_times_.end();
    auto consider = [&](Duration c) __attribute__((always_inline)) {
      if (first_ts_ && c < *first_ts_) return;
      const bool after_last = !last_evaluated_ || *last_evaluated_ < c;
      if constexpr (ROSI) {
        // A final interval stays final: a late output reopens only times still open.
        if (!after_last) return;
      } else if (late && (!lower_watermark || *lower_watermark < c + interval_.end) &&
                 holds_window_of(c)) {
        // A late output reopens times whose windows reached beyond the lower watermark when
        // they were evaluated: those did not see it. (One whose data the caches no longer hold
        // was output before the data went, and stays as it was.)
        eval_queue_.insert(c);
        return;
      }
      if (after_last) eval_queue_.insert(c);
    };
    consider(ts);
    // (A window from 0 shifts ts to itself.)
    if (!interval_.start.is_zero()) {
      if (const std::optional<Duration> c = checked_sub(ts, interval_.start)) consider(*c);
    }
    if (const std::optional<Duration> c = checked_sub(ts, interval_.end)) consider(*c);
  }
}

template <class T, bool EAGER, bool ROSI>
typename Until<T, EAGER, ROSI>::Walk Until<T, EAGER, ROSI>::walk(Duration now, Output& out) {
  using Decision = korvo::Decision<T>;
  UntilSweep<T>* sweep = nullptr;
  if constexpr (delayed) sweep = &sweep_;
  Evaluator<T, EAGER, ROSI> evaluator(left_cache_, right_cache_, *left_watermark_,
                                      *right_watermark_, interval_, now, sweep);
  bool swept = false;
  if constexpr (ROSI) {
    evaluator.settle(left_max_seen_, right_max_seen_, children_.left, children_.right, rosi_sweep_);
    // A short queue folds its few windows for less than the sweep costs.
    swept = start_path_ == Path::Road && eval_queue_.size() >= rosi_sweep_min_queue &&
            evaluator.sweep_rosi(rosi_sweep_);
    // A fold keeps nothing for the next sweep.
    if (!swept) rosi_sweep_.forget();
  }
  Walk result;
  // Whether every time so far has left the queue: those are its first entries.
  bool all_left = true;
  for (std::size_t q = 0; q < eval_queue_.size(); ++q) {
    const Duration t = eval_queue_[q];
    Decision d;
    if constexpr (ROSI) {
      d = swept ? evaluator.rosi_swept(t, all_left, rosi_sweep_) : evaluator.rosi(t, all_left);
    } else if constexpr (EAGER) {
      d = evaluator.eager(t);
    } else {
      d = evaluator.delayed(t);
    }
    if (d.kind == Decision::Wait) break;
    if (d.kind != Decision::GiveUp) out.push_back(output_step(d.value, t));
    if (d.kind == Decision::Provisional) {
      all_left = false;
      continue;
    }
    removals_.push_back(t);
    if (all_left) ++result.prefix;
    if (d.kind == Decision::Final) result.last_evaluated = t;
  }
  if constexpr (ROSI) {
    if (swept) rosi_sweep_.finish();
  }
  return result;
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::update(const Step<double>& in, Output& out) {
  const typename TwoChildren<T>::Route route = children_.route(in.signal);
  children_.left.run(in, route.left);
  children_.right.run(in, route.right);
  if constexpr (has_road) {
    if (on_road_) {
      if (road_.update(children_, in.timestamp, out)) return;
      leave_road();
    }
  }
  const Output& left_outputs = children_.left.outputs();
  const Output& right_outputs = children_.right.outputs();
  // The lower watermark through which the earlier walks took both children as complete: a late
  // output that this update raises it past is still news to the times whose windows reach it.
  // (RoSI mode reopens no time.)
  std::optional<Duration> lower_before;
  if constexpr (!ROSI) lower_before = earlier(left_watermark_, right_watermark_);
  left_progress_.note(left_outputs);
  right_progress_.note(right_outputs);
  left_watermark_ = left_progress_.watermark(children_.left.known_through());
  right_watermark_ = right_progress_.watermark(children_.right.known_through());

  times_.clear();
  late_times_.clear();
  if (!right_outputs.empty()) buffer(right_outputs, right_cache_, right_max_seen_);
  if (!left_outputs.empty()) buffer(left_outputs, left_cache_, left_max_seen_);
  if constexpr (ROSI) rosi_sweep_.stored(left_outputs, right_outputs);
  // No time before the left child's earliest output can ever be evaluated. The left child
  // alone sets the bound: when the right child starts first, its times wait in the queue (and
  // leave it at the first walk if they lie before the left child's data).
  for (const Step<T>& step : left_outputs) {
    first_ts_ = first_ts_ ? std::min(*first_ts_, step.timestamp) : step.timestamp;
  }
  queue_times(lower_before);

  if (left_cache_.empty() || right_cache_.empty()) return;

  removals_.clear();
  const Walk result = walk(in.timestamp, out);

  // (A reopened time or a new change point before the latest output leaves it where it is.)
  if (result.last_evaluated) raise(last_evaluated_, *result.last_evaluated);
  const Duration evaluated = last_evaluated_.value_or(Duration::zero());
  Duration guard = eval_queue_.empty() ? evaluated : std::min(evaluated, eval_queue_.front());
  if constexpr (EAGER) {
    // A child's later output lies after its watermark, and its change points from a window's
    // end before it: the caches keep the steps held there, so that such a change point, even
    // before the latest output, can still be evaluated.
    guard = std::min(guard, saturating_sub(*earlier(left_watermark_, right_watermark_),
                                           interval_.end));
  }
  ring_buffer::guarded_prune(left_cache_, max_lookahead_, guard);
  ring_buffer::guarded_prune(right_cache_, max_lookahead_, guard);
  eval_queue_.pop_front(result.prefix);
  if (removals_.size() > result.prefix) {
    removals_.erase(removals_.begin(),
                    removals_.begin() + static_cast<std::ptrdiff_t>(result.prefix));
    eval_queue_.erase_all_of(removals_);
  }
}

template <class T, bool EAGER, bool ROSI>
Reach Until<T, EAGER, ROSI>::reach() const {
  const Reach l = children_.left.op().reach();
  const Reach r = children_.right.op().reach();
  // A held value can change until both children are known one whole window past it.
  const Duration widest = std::max({l.first, l.second, r.first, r.second});
  const Duration m = interval_.end + widest;
  return {m, m};
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::reset() {
  left_cache_.clear();
  right_cache_.clear();
  eval_queue_.clear();
  left_progress_ = {};
  right_progress_ = {};
  left_watermark_.reset();
  right_watermark_.reset();
  left_max_seen_.reset();
  right_max_seen_.reset();
  first_ts_.reset();
  last_evaluated_.reset();
  if constexpr (delayed) {
    sweep_.restart();
    if (start_path_ == Path::Caches) sweep_.disable();
  }
  if constexpr (ROSI) rosi_sweep_.clear();
  if constexpr (has_road) road_.restart();
  on_road_ = starts_on_road();
  children_.reset();
}

template <class T, bool EAGER, bool ROSI>
std::optional<Duration> Until<T, EAGER, ROSI>::known_through() const {
  if constexpr (EAGER) {
    std::optional<Duration> last = last_evaluated_;
    if constexpr (has_road) {
      if (on_road_) last = road_.last_output();
    }
    const Duration base = last.value_or(Duration::zero());
    const std::optional<Duration> kl = children_.left.known_through();
    const std::optional<Duration> kr = children_.right.known_through();
    if (!kl && !kr) return base;
    const Duration k =
        std::min(kl.value_or(Duration::open_end()), kr.value_or(Duration::open_end()));
    return std::min(base, saturating_sub(k, interval_.end));
  } else if constexpr (ROSI) {
    // Outputs run ahead of the children: a parent may rely on them only up to the earlier
    // watermark.
    return earlier(left_watermark_, right_watermark_).value_or(Duration::zero());
  } else {
    return std::nullopt;
  }
}

template <class T, bool EAGER, bool ROSI>
std::size_t Until<T, EAGER, ROSI>::total_size() const {
  stack_guard::ensure();
  std::size_t sweep_heap_size = 0;
  if constexpr (delayed) sweep_heap_size = sweep_.heap_size();
  if constexpr (ROSI) sweep_heap_size = rosi_sweep_.heap_size();
  if constexpr (has_road) sweep_heap_size += road_.heap_size();
  return sizeof(*this) + (left_cache_.capacity() + right_cache_.capacity()) * sizeof(Step<T>) +
         (eval_queue_.capacity() + times_.capacity() + late_times_.capacity() +
          removals_.capacity()) *
             sizeof(Duration) +
         sweep_heap_size + children_.held_size();
}

#define KORVO_UNTIL_INSTANCES(T)         \
  template class Until<T, false, false>; \
  template class Until<T, true, false>;  \
  template class Until<T, false, true>;
KORVO_UNTIL_INSTANCES(bool)
KORVO_UNTIL_INSTANCES(double)
KORVO_UNTIL_INSTANCES(RobustnessInterval)
#undef KORVO_UNTIL_INSTANCES

}  // namespace korvo
