#include "korvo/operators/unary_temporal_caches.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvo/operators/ticks.hpp"

namespace korvo {

namespace unary_temporal_caches {

namespace {

// Queues the shifted time t - shift when it exists, is not before `first_ts` and, when
// `last_evaluated` is given, comes after it.
inline void enqueue_shifted_by(TimeQueue& eval_queue, Duration t, Duration shift, Duration first_ts,
                               const std::optional<Duration>& last_evaluated) {
  if (t < shift) return;
  const Duration u = *checked_sub(t, shift);
  if (u < first_ts || (last_evaluated && u <= *last_evaluated)) return;
  eval_queue.insert(u);
}

inline void enqueue_shifted(TimeQueue& eval_queue, Duration t, Duration first_ts,
                            const TimeInterval& interval,
                            const std::optional<Duration>& last_evaluated) {
  enqueue_shifted_by(eval_queue, t, interval.start, first_ts, last_evaluated);
  enqueue_shifted_by(eval_queue, t, interval.end, first_ts, last_evaluated);
}

// Removes the newest cached steps that `step` dominates, stopping at a step it does not
// dominate, once `step` lies beyond the window end of the earliest queued time, or at a step
// at or after the child's `known_through`; returns whether the newest remaining step is still
// dominated, the removal having stopped at one of those guards.
template <class Lattice, class T>
[[gnu::always_inline]] inline bool pop_dominated(RingBuffer<T>& cache, const Step<T>& step,
                                                 Duration queue_front, Duration end,
                                                 const std::optional<Duration>& known_through) {
  if (cache.empty() || !Lattice::dominates(step.value, cache.back().value)) return false;
  // A window that ends before the new step still needs the older value.
  const Duration deadline = queue_front + end;
  if (deadline < step.timestamp) return true;
  // An eager child may still output steps after its horizon, and each makes the windows it
  // touches be evaluated again, also those that end before a step it gave early. So only a
  // step at or before the horizon removes older ones: a window that holds a removed value and
  // a later step of the child then also holds the step that removed it.
  if (known_through && *known_through < step.timestamp) return true;
  do {
    cache.pop_back();
  } while (!cache.empty() && Lattice::dominates(step.value, cache.back().value));
  return false;
}

// The components of a value that Eventually and Globally fold independently: one for truth
// values and numbers, the two bounds for intervals (or/and act bound by bound).
template <class T>
struct Components;
template <>
struct Components<bool> {
  static constexpr int count = 1;
  static double key(bool v, int) { return v ? 1.0 : 0.0; }
  static bool value(const double* keys) { return keys[0] > 0.5; }
};
template <>
struct Components<double> {
  static constexpr int count = 1;
  static double key(double v, int) { return v; }
  static double value(const double* keys) { return keys[0]; }
};
template <>
struct Components<RobustnessInterval> {
  static constexpr int count = 2;
  static double key(const RobustnessInterval& v, int c) { return c == 0 ? v.lower : v.upper; }
  static RobustnessInterval value(const double* keys) { return {keys[0], keys[1]}; }
};

// The fold of a sliding window over the cache, for windows whose two ends only move forward:
// per component a deque of cache indices whose keys strictly decrease (maximum) or increase
// (minimum) from the front, NaN keys left out, as the NaN-ignoring fold ignores them. Each step
// enters and leaves once per walk, so a walk costs the cache plus the queue, not their product.
template <class T, Direction D>
class WindowSweep {
 public:
  using C = Components<T>;

  WindowSweep(const RingBuffer<T>& cache, std::vector<std::size_t>* deques)
      : cache_(cache), deques_(deques) {
    for (int c = 0; c < C::count; ++c) deques_[c].clear();
  }

  // Index of the first cached step at or after the current window start.
  std::size_t first() const { return lo_; }

  // Moves the window to the steps with timestamps in [wa, wb] and returns their fold, absent
  // when the window holds no step; `exact` tells whether every value in it is exact.
  std::optional<T> fold(Duration wa, Duration wb, bool& exact) {
    while (lo_ < cache_.size() && cache_[lo_].timestamp < wa) {
      if (lo_ < hi_ && !is_exact(cache_[lo_].value)) --open_;
      ++lo_;
    }
    if (hi_ < lo_) hi_ = lo_;
    while (hi_ < cache_.size() && !(wb < cache_[hi_].timestamp)) push(hi_++);
    exact = open_ == 0;
    if (hi_ == lo_) return std::nullopt;
    double keys[C::count];
    for (int c = 0; c < C::count; ++c) {
      std::vector<std::size_t>& d = deques_[c];
      std::size_t& head = heads_[c];
      while (head < d.size() && d[head] < lo_) ++head;
      keys[c] = head < d.size() ? C::key(cache_[d[head]].value, c)
                                : std::numeric_limits<double>::quiet_NaN();
    }
    return C::value(keys);
  }

 private:
  void push(std::size_t i) {
    const T& v = cache_[i].value;
    if (!is_exact(v)) ++open_;
    for (int c = 0; c < C::count; ++c) {
      const double k = C::key(v, c);
      if (k != k) continue;  // NaN
      std::vector<std::size_t>& d = deques_[c];
      while (d.size() > heads_[c]) {
        if (!Fold<double, D>::outranks(k, C::key(cache_[d.back()].value, c))) break;
        d.pop_back();
      }
      d.push_back(i);
    }
  }

  const RingBuffer<T>& cache_;
  std::vector<std::size_t>* deques_;
  std::size_t heads_[2] = {0, 0};
  std::size_t lo_ = 0;
  std::size_t hi_ = 0;
  // Values in the window that are not exact.
  std::size_t open_ = 0;
};

}  // namespace

void enqueue_eval_windows(TimeQueue& eval_queue, Duration t, Duration first_ts,
                          const TimeInterval& interval, std::optional<Duration> last_evaluated) {
  eval_queue.insert(t);
  enqueue_shifted(eval_queue, t, first_ts, interval, last_evaluated);
}

// Eager mode, for a step out of time order: queues the times whose windows it touches, output
// or not, but only those whose window starts at or after `held_from`, from where the cache
// holds every step it kept. The cache is pruned by the child's horizon, and a step at or
// before that horizon only repeats the value held there (an Eventually's told value, say,
// given again when its own child's late step meets it): the times it shifts to before
// `held_from` keep the value output for them, which a fold over the steps left would get
// wrong.
void enqueue_held_windows(TimeQueue& eval_queue, Duration t, Duration first_ts,
                          const TimeInterval& interval, Duration held_from) {
  for (const Duration shift : {Duration::zero(), interval.start, interval.end}) {
    if (t < shift) continue;
    const Duration u = *checked_sub(t, shift);
    if ((u < first_ts && !shift.is_zero()) || u + interval.start < held_from) continue;
    eval_queue.insert(u);
  }
}

}  // namespace unary_temporal_caches

using unary_temporal_caches::enqueue_eval_windows;
using unary_temporal_caches::enqueue_held_windows;
using unary_temporal_caches::enqueue_shifted;
using unary_temporal_caches::pop_dominated;
using unary_temporal_caches::WindowSweep;

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
UnaryTemporalCaches<Kind, T, EAGER, ROSI>::UnaryTemporalCaches(TimeInterval interval,
                                                               Duration max_lookahead)
    : interval_(interval), max_lookahead_(max_lookahead) {}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
UnaryTemporalCaches<Kind, T, EAGER, ROSI>::UnaryTemporalCaches(Road&& road) requires
    has_unary_temporal_road<T, EAGER, ROSI>
    : UnaryTemporalCaches(road.interval_, road.max_lookahead_) {
  using ticks::to_duration;
  using Tick = typename Road::Tick;
  using Position = typename Road::Position;
  if (road.out_next_ > 0) last_evaluated_ = to_duration(road.out_next_ - 1);
  if constexpr (EAGER) {
    told_ = std::move(road.told_);
    known_floor_ = road.known_through();
    held_from_ = saturating_sub(to_duration(road.known_until_),
                                saturating_sub(interval_.end, interval_.start));
  }
  if (road.samples_.empty()) return;
  first_ts_ = to_duration(road.first_tick_);
  // The pending times are the kept steps' times from each shift's cursor on, shifted.
  std::vector<Duration> pending;
  for (int k = 0; k < road.shift_count_; ++k) {
    for (Position c = road.cursors_[k]; c < road.samples_.end(); ++c) {
      const Tick t = road.samples_[c].tick;
      if (t < road.first_tick_ + road.shift_ticks_[k]) continue;
      const Duration u = to_duration(t - road.shift_ticks_[k]);
      if (last_evaluated_ && u <= *last_evaluated_) continue;
      pending.push_back(u);
    }
  }
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  for (Duration t : pending) eval_queue_.insert(t);
  ticks::append_samples(road.samples_, cache_);
  // The cache holds every step, not thinned by dominance: fold every window in full.
  child_watermark_ = cache_.back().timestamp;
  dominated_until_ = cache_.back().timestamp;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalCaches<Kind, T, EAGER, ROSI>::clear() {
  cache_.clear();
  eval_queue_.clear();
  child_watermark_.reset();
  exact_ = {};
  first_ts_.reset();
  last_evaluated_.reset();
  dominated_until_.reset();
  told_.clear();
  known_floor_ = Duration::zero();
  held_from_ = Duration::zero();
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> UnaryTemporalCaches<Kind, T, EAGER, ROSI>::newest() const {
  if (cache_.empty()) return std::nullopt;
  return cache_.back().timestamp;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::size_t UnaryTemporalCaches<Kind, T, EAGER, ROSI>::heap_size() const {
  return cache_.capacity() * sizeof(Step<T>) +
         (eval_queue_.capacity() + told_.capacity() + passed_.capacity()) * sizeof(Duration) +
         (sweep_[0].capacity() + sweep_[1].capacity()) * sizeof(std::size_t);
}

// A step later than every cached one is appended: it queues its times after `last_evaluated_`
// and, outside RoSI mode, removes the older steps it dominates. A step at or before the newest
// cached one (a refinement or an out-of-order output) is inserted in place, and the windows
// that start at or before it fold in full from then on.
template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalCaches<Kind, T, EAGER, ROSI>::register_steps(
    const Output& steps, const std::optional<Duration>& known_through) {
  // Delayed and eager mode thin the cache by dominance and evaluate again the windows a late
  // step touches; RoSI mode keeps every step, and a final output stays final.
  constexpr bool thin = !ROSI;
  constexpr bool requeue_evaluated = !ROSI;
  auto raise_dominated_until = [&](Duration t) {
    dominated_until_ = dominated_until_ ? std::max(*dominated_until_, t) : t;
  };
  for (const Step<T>& step : steps) {
    const Duration t = step.timestamp;
    if (cache_.empty() || cache_.back().timestamp < t) {
      if (!first_ts_) first_ts_ = t;
      enqueue_eval_windows(eval_queue_, t, *first_ts_, interval_, last_evaluated_);
      if constexpr (EAGER) {
        // Shifted times the queue passes over as already output (see tell_passed).
        if (last_evaluated_ && interval_.start <= interval_.end) {
          for (const Duration shift : {interval_.start, interval_.end}) {
            if (t < shift) continue;
            const Duration u = *checked_sub(t, shift);
            if (*first_ts_ <= u && u <= *last_evaluated_) passed_.push_back(u);
          }
        }
      }
      bool still_dominated;
      if constexpr (thin) {
        // The queue is not empty: t itself was just queued.
        still_dominated =
            pop_dominated<Lattice>(cache_, step, eval_queue_.front(), interval_.end, known_through);
        if (still_dominated) raise_dominated_until(cache_.back().timestamp);
        // A NaN neither removes nor is removed, so the cache is no longer monotone across it:
        // windows that reach it fold in full.
        if (has_nan(step.value)) raise_dominated_until(t);
      } else {
        still_dominated = !cache_.empty() && Lattice::dominates(step.value, cache_.back().value);
        if (still_dominated) raise_dominated_until(cache_.back().timestamp);
      }
      if constexpr (thin && std::is_same_v<T, RobustnessInterval>) {
        // Intervals are not totally ordered: an older step that neither dominates the new one
        // nor is dominated by it leaves the cache not monotone there either.
        if (!still_dominated && !cache_.empty() &&
            !Lattice::dominates(cache_.back().value, step.value)) {
          raise_dominated_until(cache_.back().timestamp);
        }
      }
      if (!cache_.empty()) {
        Step<T>& newest = cache_.back();
        if (newest.hold_until == Duration::open_end() && newest.timestamp < t) {
          newest.hold_until = t;
        }
      }
      cache_.push_back(step);
      continue;
    }
    const std::optional<Step<T>> held = cache_.zoh_at(t);
    const bool new_time = !held || held->timestamp != t;
    if (new_time) {
      if (!first_ts_) first_ts_ = t;
      if constexpr (EAGER) {
        // Queued below, once the step is cached.
      } else if constexpr (requeue_evaluated) {
        // The windows it touches are evaluated again, also those already output.
        enqueue_eval_windows(eval_queue_, t, *first_ts_, interval_, std::nullopt);
      } else if (!last_evaluated_ || *last_evaluated_ < t) {
        // A final interval stays final: only times still open are queued.
        enqueue_eval_windows(eval_queue_, t, *first_ts_, interval_, last_evaluated_);
      } else {
        enqueue_shifted(eval_queue_, t, *first_ts_, interval_, last_evaluated_);
      }
    }
    raise_dominated_until(t);
    cache_.insert_step(step);
    if constexpr (EAGER) {
      // The windows it touches are evaluated again, also those already output.
      if (new_time) enqueue_held_windows(eval_queue_, t, *first_ts_, interval_, held_from_);
    }
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
[[gnu::always_inline]] inline std::optional<Duration>
UnaryTemporalCaches<Kind, T, EAGER, ROSI>::complete_until(Duration known_until, Duration span,
                                                          std::optional<Duration> inputs_through) {
  if constexpr (ROSI) {
    if (!child_watermark_) return std::nullopt;
    const Duration by_exact = std::min(known_until, *child_watermark_);
    if (span.is_zero()) return by_exact;
    return complete_by_inputs(by_exact, inputs_through.value_or(known_until), span);
  } else {
    (void)span;
    (void)inputs_through;
    return known_until;
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> UnaryTemporalCaches<Kind, T, EAGER, ROSI>::complete_by_inputs(
    Duration by_exact, Duration inputs_through, Duration span) {
  // A child with lookahead may pin its value at its latest exact output while a change point
  // before it is still to come: only where its inputs are known a whole span further are its
  // outputs complete.
  const std::optional<Duration> by_horizon =
      settled_by_horizon(cache_, inputs_through, span, exact_);
  if (!by_horizon) return by_horizon;
  return std::min(by_exact, *by_horizon);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
const Step<T>* UnaryTemporalCaches<Kind, T, EAGER, ROSI>::held_at(Duration wa,
                                                                  std::size_t l) const {
  if (l < cache_.size() && cache_[l].timestamp == wa) return &cache_[l];
  if (l > 0 && wa < cache_[l - 1].hold_until) return &cache_[l - 1];
  return nullptr;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::optional<T> UnaryTemporalCaches<Kind, T, EAGER, ROSI>::window_value(Duration wa, Duration wb,
                                                                         const Pass& pass) const {
  const std::size_t l = cache_.lower_bound_near_front(wa);
  const Step<T>* first = l < cache_.size() ? &cache_[l] : nullptr;

  std::optional<T> start_value;
  if (wa <= pass.known_until) {
    if (const Step<T>* held = held_at(wa, l)) start_value = held->value;
  }

  std::optional<T> aggregate;
  if (first != nullptr && first->timestamp <= wb) {
    if (!dominated_until_ || *dominated_until_ < wa) {
      // After dominated_until_ the cache is monotone: a window's first step holds its value.
      aggregate = first->value;
    } else {
      T folded = first->value;
      for (std::size_t i = l + 1; i < cache_.size() && cache_[i].timestamp <= wb; ++i) {
        folded = Lattice::combine(folded, cache_[i].value);
      }
      aggregate = folded;
    }
  }

  if (start_value && aggregate) return Lattice::combine(*start_value, *aggregate);
  return start_value ? start_value : aggregate;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalCaches<Kind, T, EAGER, ROSI>::forget_final(std::size_t n) {
  if (n == 0) return;
  // (Times queued again by a late step lie before the latest output: it stays.)
  const Duration last = eval_queue_[n - 1];
  if (!last_evaluated_ || *last_evaluated_ < last) last_evaluated_ = last;
  eval_queue_.pop_front(n);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalCaches<Kind, T, EAGER, ROSI>::evaluate_delayed_or_eager(const Pass& pass,
                                                                          Output& out) {
  // Delayed and eager mode always have a completion horizon.
  const Duration complete = *pass.complete_until;
  std::size_t n = 0;
  for (; n < eval_queue_.size(); ++n) {
    const Duration tau = eval_queue_[n];
    if (pass.bound && *pass.bound <= tau) break;
    const Duration wa = tau + interval_.start;
    const Duration wb = tau + interval_.end;
    const bool is_complete = wb <= complete;
    if constexpr (!EAGER) {
      if (!is_complete) break;
      out.push_back(output_step(window_value(wa, wb, pass).value_or(Lattice::identity()), tau));
    } else {
      const std::optional<T> v = window_value(wa, wb, pass);
      if (!v) {
        if (!is_complete) break;
        out.push_back(output_step(Lattice::identity(), tau));
      } else {
        if (!is_complete && !Lattice::is_short_circuit(*v)) break;
        out.push_back(output_step(*v, tau));
      }
      if (pass.told_floor && *pass.told_floor < tau) told_.insert(tau);
    }
  }
  forget_final(n);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalCaches<Kind, T, EAGER, ROSI>::tell_passed(Duration told_floor, Output& out) {
  // The times come in step order, each step's later shifts first: sort them, as the road walks
  // them.
  std::sort(passed_.begin(), passed_.end());
  for (std::size_t i = 0; i < passed_.size(); ++i) {
    const Duration u = passed_[i];
    if ((i > 0 && passed_[i - 1] == u) || !(told_floor < u)) continue;
    // Told already, or queued again by a late step and output with the queue.
    if (told_.contains(u) || eval_queue_.contains(u)) continue;
    out.push_back(output_step(Lattice::short_circuit(), u));
    told_.insert(u);
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalCaches<Kind, T, EAGER, ROSI>::evaluate_rosi(const Pass& pass, Output& out) {
  using Semantics = RobustnessSemantics<T>;
  const std::optional<Duration> complete = pass.complete_until;
  const Duration known = pass.known_until;
  std::size_t n = 0;
  bool all_final = true;
  // Queued times ascend, so their windows slide forward: one sweep folds them all.
  WindowSweep<T, is_max ? Direction::Join : Direction::Meet> sweep(cache_, sweep_);
  for (std::size_t i = 0; i < eval_queue_.size(); ++i) {
    const Duration tau = eval_queue_[i];
    if (pass.bound && *pass.bound <= tau) break;
    const Duration wa = tau + interval_.start;
    const Duration wb = tau + interval_.end;
    bool window_exact = true;
    const std::optional<T> aggregate = sweep.fold(wa, wb, window_exact);
    const std::size_t l = sweep.first();

    // Whether every child value folded in is exact.
    bool exact = window_exact;
    std::optional<T> start_value;
    if (wa <= known) {
      const Step<T>* held = held_at(wa, l);
      if (complete && wa <= *complete) {
        if (held != nullptr) {
          start_value = held->value;
          exact = exact && is_exact(held->value);
        }
      } else {
        start_value = held != nullptr ? widen(held->value, wa, pass.child_reach, known)
                                      : Semantics::undecided();
        exact = false;
      }
    }

    T v = Lattice::identity();
    if (start_value && aggregate) {
      v = Lattice::combine(*start_value, *aggregate);
    } else if (start_value) {
      v = *start_value;
    } else if (aggregate) {
      v = *aggregate;
    }

    // Final only with the whole window known, every value in it exact, and every earlier
    // time of this walk final, so that the final times are a prefix of the queue.
    const bool is_final = all_final && exact && complete && wb <= *complete;
    if (is_final) {
      out.push_back(output_step(v, tau));
      ++n;
    } else {
      all_final = false;
      out.push_back(output_step(Lattice::combine(v, widen(v, wb, pass.child_reach, known)), tau));
    }
  }
  forget_final(n);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalCaches<Kind, T, EAGER, ROSI>::evaluate(const Pass& pass, Output& out) {
  if constexpr (ROSI) {
    evaluate_rosi(pass, out);
  } else {
    evaluate_delayed_or_eager(pass, out);
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
bool UnaryTemporalCaches<Kind, T, EAGER, ROSI>::may_emit(std::optional<Duration> bound,
                                                         Duration known_until) const {
  if (eval_queue_.empty()) return false;
  const Duration front = eval_queue_.front();
  if (bound && *bound <= front) return false;
  if constexpr (!EAGER && !ROSI) {
    // Delayed mode emits nothing before the earliest window is complete.
    if (known_until < front + interval_.end) return false;
  }
  return true;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalCaches<Kind, T, EAGER, ROSI>::prune(Duration known_until,
                                                      std::optional<Duration> complete) {
  const Duration width = saturating_sub(interval_.end, interval_.start);
  // No child step comes at or before the horizon of complete outputs (RoSI), or before the
  // child's watermark; a window that can still gain a step starts after it less the width.
  Duration horizon = std::min(child_watermark_.value_or(Duration::zero()), known_until);
  if constexpr (ROSI) horizon = complete.value_or(Duration::zero());
  const Duration p = saturating_sub(horizon, width);
  if constexpr (EAGER) held_from_ = p;
  const Duration guard = eval_queue_.empty() ? p : std::min(p, eval_queue_.front());
  ring_buffer::guarded_prune(cache_, max_lookahead_, guard);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalCaches<Kind, T, EAGER, ROSI>::update(const StlOperator<T>& child,
                                                       const Output& steps, Output& out,
                                                       std::optional<Duration> inputs_through) {
  // Only RoSI mode widens with the child's reach.
  Reach child_reach{};
  Duration span{};
  if constexpr (ROSI) {
    child_reach = child.reach();
    span = settling_span(child.get_max_lookahead(), child_reach);
  }
  const std::optional<Duration> known = child.known_through();
  auto known_until_at = [&](Duration t) { return known ? std::min(*known, t) : t; };
  // Eager mode: whether the child has output beyond its horizon once its steps are taken, and
  // then the time through which the outputs are complete: the latest known_through reported,
  // or the horizon less the window's end.
  std::optional<Duration> told_floor;
  if constexpr (EAGER) {
    std::optional<Duration> newest_after = newest();
    for (const Step<T>& step : steps) {
      if (!newest_after || *newest_after < step.timestamp) newest_after = step.timestamp;
    }
    if (known && newest_after && *known < *newest_after) {
      told_floor = std::max(saturating_sub(*known, interval_.end), known_floor_);
    }
    passed_.clear();
  }

  if (!steps.empty()) {
    for (const Step<T>& step : steps) {
      if constexpr (ROSI) exact_.stored(step);
      if (!pins_robustness(step.value)) continue;
      child_watermark_ =
          child_watermark_ ? std::max(*child_watermark_, step.timestamp) : step.timestamp;
    }
    // Times below the first new step minus the lookahead do not see the new steps: evaluate
    // them before the steps are registered.
    const Duration t0 = steps.front().timestamp;
    const std::optional<Duration> bound = checked_sub(t0, max_lookahead_);
    if (bound && may_emit(bound, known_until_at(t0))) {
      const Duration known_until = known_until_at(t0);
      evaluate({bound, known_until, complete_until(known_until, span, inputs_through), child_reach,
                told_floor},
               out);
    }
    register_steps(steps, known);
  }

  const std::size_t second = out.size();
  const Duration newest = cache_.empty() ? Duration::zero() : cache_.back().timestamp;
  const Duration known_until = known_until_at(newest);
  const std::optional<Duration> complete = complete_until(known_until, span, inputs_through);
  if (may_emit(std::nullopt, known_until)) {
    evaluate({std::nullopt, known_until, complete, child_reach, told_floor}, out);
  }
  if constexpr (EAGER) {
    if (told_floor && !passed_.empty()) {
      // In time order with the second pass's outputs, which all come after them unless a late
      // step queued earlier times again.
      const std::size_t told = out.size();
      tell_passed(*told_floor, out);
      if (out.size() > told && told > second) {
        std::inplace_merge(
            out.begin() + static_cast<std::ptrdiff_t>(second),
            out.begin() + static_cast<std::ptrdiff_t>(told), out.end(),
            [](const Step<T>& a, const Step<T>& b) { return a.timestamp < b.timestamp; });
      }
    }
  }
  if constexpr (EAGER) {
    // Complete through the latest output, or only through the floor while the child is ahead
    // (see the road); times once complete stay so.
    const Duration latest = last_evaluated_.value_or(Duration::zero());
    known_floor_ = std::max(known_floor_, told_floor ? std::min(latest, *told_floor) : latest);
    // Parents hold every output through the operator's known_through.
    if (!told_.empty()) told_.forget_through(known_floor_);
  }
  prune(known_until, complete);
}

KORVO_OPERATOR_INSTANCES(template class, UnaryTemporalCaches, TemporalKind::Eventually,
                         TemporalKind::Globally)

}  // namespace korvo
