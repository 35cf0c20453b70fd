#include "korvo/operators/unary_temporal_operators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "korvo/formula_text.hpp"
#include "korvo/operators/ticks.hpp"

namespace korvo {

namespace {

using ticks::tick_of;
using ticks::to_duration;
using ticks::to_tick;

}  // namespace

namespace unary_temporal_operators {

namespace {

// Queues the shifted times t - start and t - end that exist, are not before `first_ts` and,
// when `last_evaluated` is given, come after it.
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

// Removes the newest cached steps `step` dominates (see pop_dominated_values); returns whether
// the newest remaining step is still dominated, the removal having stopped at a guard.
template <class T>
[[gnu::always_inline]] inline bool pop_dominated(RingBuffer<T>& cache, const Step<T>& step,
                                                 bool is_max, std::optional<Duration> queue_front,
                                                 Duration end,
                                                 std::optional<Duration> known_through) {
  if (cache.empty() || !dominated(cache.back().value, step.value, is_max)) return false;
  if (!queue_front) return true;
  // A window that ends before the new step still needs the older value.
  const Duration deadline = *queue_front + end;
  if (deadline < step.timestamp) return true;
  // An eager child may still output steps after its horizon, and each makes the windows it
  // touches be evaluated again, also those that end before a step it gave early. So only a
  // step at or before the horizon removes older ones: a window that holds a removed value and
  // a later step of the child then also holds the step that removed it.
  if (known_through && *known_through < step.timestamp) return true;
  do {
    cache.pop_back();
  } while (!cache.empty() && dominated(cache.back().value, step.value, is_max));
  return false;
}

}  // namespace

void enqueue_eval_windows(TimeQueue& eval_queue, Duration t, Duration first_ts,
                          const TimeInterval& interval, std::optional<Duration> last_evaluated) {
  eval_queue.insert(t);
  enqueue_shifted(eval_queue, t, first_ts, interval, last_evaluated);
}

template <class T>
void pop_dominated_values(RingBuffer<T>& cache, const Step<T>& step, bool is_max,
                          std::optional<Duration> queue_front, Duration end,
                          std::optional<Duration> known_through) {
  if (!queue_front) return;
  pop_dominated(cache, step, is_max, queue_front, end, known_through);
}

template <class T>
[[gnu::always_inline]] inline void register_steps(
    RingBuffer<T>& cache, TimeQueue& eval_queue, const std::vector<Step<T>>& child_steps,
    bool is_max, const TimeInterval& interval, std::optional<Duration>& first_ts,
    const std::optional<Duration>& last_evaluated, const std::optional<Duration>& known_through,
    std::optional<Duration>& dominated_until, bool thin, bool requeue_evaluated) {
  auto raise_dominated_until = [&](Duration t) {
    dominated_until = dominated_until ? std::max(*dominated_until, t) : t;
  };
  for (const Step<T>& step : child_steps) {
    const Duration t = step.timestamp;
    if (cache.empty() || cache.back().timestamp < t) {
      if (!first_ts) first_ts = t;
      enqueue_eval_windows(eval_queue, t, *first_ts, interval, last_evaluated);
      // The pop never runs on an empty queue: t itself was just queued.
      const bool still_dominated =
          thin ? pop_dominated(cache, step, is_max, eval_queue.front_if_any(), interval.end,
                               known_through)
               : !cache.empty() && dominated(cache.back().value, step.value, is_max);
      if (still_dominated) raise_dominated_until(cache.back().timestamp);
      // A NaN neither removes nor is removed, so the cache is no longer monotone across it:
      // windows that reach it fold in full.
      if (thin && has_nan(step.value)) raise_dominated_until(t);
      if constexpr (std::is_same_v<T, RobustnessInterval>) {
        // Intervals are not totally ordered: an older step that neither dominates the new one
        // nor is dominated by it leaves the cache not monotone there either.
        if (thin && !still_dominated && !cache.empty() &&
            !dominated(step.value, cache.back().value, is_max)) {
          raise_dominated_until(cache.back().timestamp);
        }
      }
      if (!cache.empty()) {
        Step<T>& newest = cache.back();
        if (newest.hold_until == Duration::open_end() && newest.timestamp < t) {
          newest.hold_until = t;
        }
      }
      cache.push_back(step);
      continue;
    }
    // A step at or before the newest cached one: a refinement or an out-of-order output.
    const std::optional<Step<T>> held = cache.zoh_at(t);
    if (!held || held->timestamp != t) {
      if (!first_ts) first_ts = t;
      if (requeue_evaluated) {
        // The windows it touches are evaluated again, also those already output.
        enqueue_eval_windows(eval_queue, t, *first_ts, interval, std::nullopt);
      } else if (!last_evaluated || *last_evaluated < t) {
        // A final interval stays final: only times still open are queued.
        enqueue_eval_windows(eval_queue, t, *first_ts, interval, last_evaluated);
      } else {
        enqueue_shifted(eval_queue, t, *first_ts, interval, last_evaluated);
      }
    }
    raise_dominated_until(t);
    cache.insert_step(step);
  }
}

template <class T>
void register_sub_steps(RingBuffer<T>& cache, TimeQueue& eval_queue,
                        const std::vector<Step<T>>& child_steps, bool is_max,
                        const TimeInterval& interval, std::optional<Duration>& first_ts,
                        std::optional<Duration> last_evaluated,
                        std::optional<Duration> known_through,
                        std::optional<Duration>& dominated_until, bool thin,
                        bool requeue_evaluated) {
  register_steps(cache, eval_queue, child_steps, is_max, interval, first_ts, last_evaluated,
                 known_through, dominated_until, thin, requeue_evaluated);
}

}  // namespace unary_temporal_operators

// ---- the operator ---------------------------------------------------------------------------

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
UnaryTemporalOperator<Kind, T, EAGER, ROSI>::UnaryTemporalOperator(
    TimeInterval interval, OperatorPtr<T> child, std::optional<RingBuffer<T>> cache,
    std::optional<TimeQueue> eval_queue)
    : StlOperator<T>(EAGER || ROSI),
      child_(std::move(child)),
      cache_(cache ? std::move(*cache) : RingBuffer<T>()),
      eval_queue_(eval_queue ? std::move(*eval_queue) : TimeQueue()),
      max_lookahead_(interval.end + child_->get_max_lookahead()),
      interval_(interval) {
  if constexpr (can_stream) {
    // Windows that start after they end hold no step; the queue handles those few.
    Tick end_tick = 0;
    // Windows as long as 584 years are left to the queue as well.
    streamable_ = !cache && !eval_queue && interval.start <= interval.end &&
                  tick_of(interval.end, end_tick) && end_tick < ticks::no_tick - 1;
    streaming_ = streamable_;
    if (!streamable_) return;
    // Steps up to the limit keep every window end below no_tick.
    stream_.tick_limit = ticks::no_tick - 1 - end_tick;
    // The distinct shifts in ascending order: 0, start, end.
    for (Duration shift : {Duration::zero(), interval.start, interval.end}) {
      const Tick tick = to_tick(shift);
      if (stream_.shift_count == 0 || stream_.shift_ticks[stream_.shift_count - 1] != tick) {
        stream_.shift_ticks[stream_.shift_count++] = tick;
      }
      if (shift == interval.start) stream_.start_shift = stream_.shift_count - 1;
      stream_.end_shift = stream_.shift_count - 1;
    }
    stream_.restart();
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
UnaryTemporalOperator<Kind, T, EAGER, ROSI>::UnaryTemporalOperator(
    const UnaryTemporalOperator& other)
    : StlOperator<T>(other),
      child_(other.child_->clone()),
      cache_(other.cache_),
      eval_queue_(other.eval_queue_),
      max_lookahead_(other.max_lookahead_),
      child_watermark_(other.child_watermark_),
      interval_(other.interval_),
      first_ts_(other.first_ts_),
      last_evaluated_(other.last_evaluated_),
      dominated_until_(other.dominated_until_),
      streamable_(other.streamable_),
      streaming_(other.streaming_),
      stream_(other.stream_) {}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
OperatorPtr<T> UnaryTemporalOperator<Kind, T, EAGER, ROSI>::clone() const {
  return std::make_unique<UnaryTemporalOperator>(*this);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::fmt(std::string& out) const {
  formula_text::write_temporal(out, Kind == TemporalKind::Eventually ? 'F' : 'G', interval_,
                               *child_);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> UnaryTemporalOperator<Kind, T, EAGER, ROSI>::complete_until(
    Duration known_until) const {
  if constexpr (ROSI) {
    if (!child_watermark_) return std::nullopt;
    return std::min(known_until, *child_watermark_);
  } else {
    return known_until;
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
const Step<T>* UnaryTemporalOperator<Kind, T, EAGER, ROSI>::held_at(Duration wa,
                                                                    std::size_t l) const {
  if (l < cache_.size() && cache_[l].timestamp == wa) return &cache_[l];
  if (l > 0 && wa < cache_[l - 1].hold_until) return &cache_[l - 1];
  return nullptr;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::optional<T> UnaryTemporalOperator<Kind, T, EAGER, ROSI>::window_value(
    Duration wa, Duration wb, const Context& context) const {
  using Ops = Lattice;
  const std::size_t l = cache_.lower_bound_near_front(wa);
  const Step<T>* first = l < cache_.size() ? &cache_[l] : nullptr;

  std::optional<T> start_value;
  if (wa <= context.known_until) {
    if (const Step<T>* held = held_at(wa, l)) start_value = held->value;
  }

  std::optional<T> aggregate;
  if (first != nullptr && first->timestamp <= wb) {
    if (!context.dominated_until || *context.dominated_until < wa) {
      // After dominated_until the cache is monotone: a window's first step holds its value.
      aggregate = first->value;
    } else {
      T folded = first->value;
      for (std::size_t i = l + 1; i < cache_.size() && cache_[i].timestamp <= wb; ++i) {
        folded = Ops::combine(folded, cache_[i].value);
      }
      aggregate = folded;
    }
  }

  if (start_value && aggregate) return Ops::combine(*start_value, *aggregate);
  return start_value ? start_value : aggregate;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::process_delayed_or_eager(const Context& context,
                                                                           Output& out) {
  using Ops = Lattice;
  // Delayed and eager mode always have a completion horizon.
  const Duration complete = *context.complete_until;
  std::size_t n = 0;
  for (; n < eval_queue_.size(); ++n) {
    const Duration tau = eval_queue_[n];
    if (context.bound && *context.bound <= tau) break;
    const Duration wa = tau + interval_.start;
    const Duration wb = tau + interval_.end;
    const bool is_complete = wb <= complete;
    if constexpr (!EAGER) {
      if (!is_complete) break;
      out.push_back(output_step(window_value(wa, wb, context).value_or(Ops::identity()), tau));
    } else {
      const std::optional<T> v = window_value(wa, wb, context);
      if (!v) {
        if (!is_complete) break;
        out.push_back(output_step(Ops::identity(), tau));
      } else {
        if (!is_complete && !Ops::is_short_circuit(*v)) break;
        out.push_back(output_step(*v, tau));
      }
    }
  }
  if (n > 0) {
    last_evaluated_ = eval_queue_[n - 1];
    eval_queue_.pop_front(n);
  }
}

namespace {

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

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::process_rosi(const Context& context,
                                                               Output& out) {
  using Ops = Lattice;
  using Semantics = RobustnessSemantics<T>;
  const std::optional<Duration> complete = context.complete_until;
  const Duration known = context.known_until;
  std::size_t n = 0;
  bool all_final = true;
  // Queued times ascend, so their windows slide forward: one sweep folds them all.
  WindowSweep<T, is_max ? Direction::Join : Direction::Meet> sweep(cache_, sweep_);
  for (std::size_t i = 0; i < eval_queue_.size(); ++i) {
    const Duration tau = eval_queue_[i];
    if (context.bound && *context.bound <= tau) break;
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
        start_value = held != nullptr ? widen(held->value, wa, context.child_reach, known)
                                      : Semantics::undecided();
        exact = false;
      }
    }

    T v = Ops::identity();
    if (start_value && aggregate) {
      v = Ops::combine(*start_value, *aggregate);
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
      out.push_back(output_step(Ops::combine(v, widen(v, wb, context.child_reach, known)), tau));
    }
  }
  if (n > 0) {
    last_evaluated_ = eval_queue_[n - 1];
    eval_queue_.pop_front(n);
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::process_eval_buffer(const Context& context,
                                                                      Output& out) {
  if constexpr (ROSI) {
    process_rosi(context, out);
  } else {
    process_delayed_or_eager(context, out);
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
bool UnaryTemporalOperator<Kind, T, EAGER, ROSI>::may_emit(std::optional<Duration> bound,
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
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::update(const Step<double>& in, Output& out) {
  scratch_.clear();
  child_->update(in, scratch_);
  if constexpr (can_stream) {
    // The road takes the child's steps itself, so that the update needs no registers of its
    // own around the child's call.
    if (streaming_) return stream_windows(out);
  }
  update_queued(out);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
bool UnaryTemporalOperator<Kind, T, EAGER, ROSI>::take_in_order() {
  if (scratch_.empty()) return true;
  Stream& st = stream_;
  const Position kept = st.samples.end();
  Tick from = st.next_from;
  for (const Step<T>& step : scratch_) {
    Tick tick = 0;
    if (!ticks::takes(step, from, st.tick_limit, tick)) {
      // Not for this road: the steps taken so far go back, the queue takes them all.
      st.samples.assign_range(st.samples.begin(), kept);
      if constexpr (EAGER) {
        Position last = st.short_circuits.end();
        while (last > st.short_circuits.begin() && st.short_circuits[last - 1] >= kept) --last;
        st.short_circuits.assign_range(st.short_circuits.begin(), last);
      }
      return false;
    }
    if constexpr (EAGER) {
      if (Lattice::is_short_circuit(step.value)) {
        st.short_circuits.push_back(st.samples.end());
      }
    }
    st.samples.push_back({tick, step.value});
    from = tick + 1;
  }
  // The window deque holds distinct kept positions only: with the samples' capacity the walk
  // never grows it.
  if (st.window_extremes.capacity() < st.samples.capacity()) [[unlikely]] {
    st.window_extremes.reserve(st.samples.capacity());
  }
  st.next_from = from;
  if (!first_ts_) {
    first_ts_ = scratch_.front().timestamp;
    st.first_tick = st.samples[kept].tick;
  }
  return true;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
auto UnaryTemporalOperator<Kind, T, EAGER, ROSI>::short_circuit_in(Tick wa, Tick wb,
                                                                   Tick known_until) const
    -> const Sample* {
  const PositionRing<Sample>& samples = stream_.samples;
  const PositionRing<Position>& decisive = stream_.short_circuits;
  // The first short-circuit step at or after the window start.
  Position lo = decisive.begin();
  Position hi = decisive.end();
  while (lo < hi) {
    const Position mid = lo + (hi - lo) / 2;
    if (samples[decisive[mid]].tick < wa) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < decisive.end() && samples[decisive[lo]].tick <= wb) return &samples[decisive[lo]];
  // The value held at the start counts once the child's horizon reaches it; before, a later
  // step may still change it.
  if (wa <= known_until && lo > decisive.begin()) {
    const Position held = decisive[lo - 1];
    if (held + 1 == samples.end() || wa < samples[held + 1].tick) return &samples[held];
  }
  return nullptr;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::stream_windows(Output& out) {
  switch (stream_.shift_count) {
    case 1:
      return stream_windows<1>(out);
    case 2:
      return stream_windows<2>(out);
    default:
      return stream_windows<3>(out);
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
template <int Shifts>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::stream_windows(Output& out) {
  if constexpr (can_stream) {
    if (!take_in_order()) [[unlikely]] {
      leave_streaming();
      return update_queued(out);
    }
    Stream& st = stream_;
    const Position newest = st.samples.end();
    if (newest == st.samples.begin()) return;
    Tick known_until = st.samples[newest - 1].tick;
    const std::optional<Duration> known =
        child_->reports_known_through() ? child_->known_through() : std::nullopt;
    if (known) {
      Tick known_tick = 0;
      if (tick_of(*known, known_tick)) known_until = std::min(known_until, known_tick);
    }
    const Tick end = st.shift_ticks[st.end_shift];
    // A window [tau + start, tau + end] is complete when tau <= limit; none is while the
    // horizon lies before `end`, and delayed mode has nothing to do then.
    const bool any_complete = end <= known_until;
    if constexpr (!EAGER) {
      if (!any_complete) return;
    }
    const Tick limit = any_complete ? known_until - end : 0;
    if (st.skipping) [[unlikely]] {
      // Only the times from the first step on are pending: a cursor passes the steps whose
      // shifted time lies before it. The steps ascend, so once one is met the rest follow.
      for (int k = 0; k < Shifts; ++k) {
        if (!(st.skipping & (1u << k))) continue;
        const Tick from = st.first_tick + st.shift_ticks[k];
        Position& c = st.cursors[k];
        while (c < newest && st.samples[c].tick < from) ++c;
        if (c < newest) st.skipping &= ~(1u << k);
      }
    }
    const typename PositionRing<Sample>::Span samples = st.samples.span();
    typename PositionRing<Position>::Span extremes = st.window_extremes.span();
    const Tick start = st.shift_ticks[st.start_shift];
    // The shifts as locals, so that the outputs' stores do not make the walk load them again;
    // the first is always 0.
    Tick shifts[Shifts];
    Position cursors[Shifts];
    for (int k = 0; k < Shifts; ++k) {
      shifts[k] = k == 0 ? 0 : st.shift_ticks[k];
      cursors[k] = st.cursors[k];
    }
    Position window_start = st.window_start;
    Position window_next = st.window_next;
    Tick out_next = st.out_next;
    // Moves the window start to the step held at wa, dropping the deque's positions before it.
    const auto start_window_at = [&](Tick wa) {
      while (window_start + 1 < newest && samples[window_start + 1].tick <= wa) ++window_start;
      while (extremes.begin != extremes.end && extremes[extremes.begin] < window_start) {
        ++extremes.begin;
      }
    };
    for (;;) {
      // The next pending time: the earliest over the shifts of the step at each cursor, shifted.
      // Each shift's times ascend with the steps, and the windows are moved only for complete
      // windows, in time order.
      Tick candidates[Shifts];
      Tick tau = ticks::no_tick;
      for (int k = 0; k < Shifts; ++k) {
        candidates[k] = cursors[k] < newest ? samples[cursors[k]].tick - shifts[k] : ticks::no_tick;
        tau = std::min(tau, candidates[k]);
      }
      const auto pass = [&] {
        for (int k = 0; k < Shifts; ++k) cursors[k] += candidates[k] == tau;
      };
      if constexpr (EAGER) {
        // (Delayed mode needs no such test: no_tick lies beyond every limit.)
        if (tau == ticks::no_tick) break;
        // Eager outputs go in time order. A step's shifted time at or before the latest output
        // one is no change point of the outputs: the value output before it holds there (the
        // short-circuit value that decided the later outputs lies in its window too).
        if (tau < out_next) {
          pass();
          continue;
        }
      }
      T value;
      if (!any_complete || limit < tau) {
        // Eager mode outputs an incomplete window that its known steps decide.
        if constexpr (!EAGER) break;
        const Sample* decisive = short_circuit_in(tau + start, tau + end, known_until);
        if (decisive == nullptr) break;
        value = decisive->value;
      } else {
        // Let the steps up to the window end into the deque.
        const Tick wb = tau + end;
        for (; window_next < newest && samples[window_next].tick <= wb; ++window_next) {
          const T& v = samples[window_next].value;
          if (has_nan(v)) continue;
          while (extremes.begin != extremes.end &&
                 Lattice::outranks(v, samples[extremes[extremes.end - 1]].value)) {
            --extremes.end;
          }
          extremes[extremes.end++] = window_next;
        }
        // The window's value is the one held at its start joined with the steps after it.
        start_window_at(tau + start);
        // Only NaN in the window: the fold is NaN.
        value = extremes.begin == extremes.end ? RobustnessSemantics<T>::undecided()
                                               : samples[extremes[extremes.begin]].value;
      }
      append_output(out, value, to_duration(tau));
      out_next = tau + 1;
      pass();
    }
    if constexpr (EAGER) {
      // Times decided early move no window, but every later window starts after the latest
      // output time plus the start: the steps before the one held there are needed no more.
      if (out_next > 0) {
        start_window_at(out_next - 1 + start);
        if (window_next < window_start) window_next = window_start;
      }
      // Eager mode's horizon follows the latest output (delayed mode sets it when leaving).
      if (out_next != st.out_next) last_evaluated_ = to_duration(out_next - 1);
    }
    for (int k = 0; k < Shifts; ++k) st.cursors[k] = cursors[k];
    st.window_start = window_start;
    st.window_next = window_next;
    st.out_next = out_next;
    st.window_extremes.assign_range(extremes.begin, extremes.end);
    // Every pending time is at or after the first cursor's step, every later window starts at
    // or after the step held at the latest one.
    Position keep = std::min(cursors[0], window_start);
    if constexpr (EAGER) {
      // An eager child that reports a horizon may later give a step out of order, after that
      // horizon, and the queue then takes over with these steps and evaluates the windows that
      // step touches again: keep the steps from the one in force at the earlier of the child's
      // horizon less the window's width and the first pending time. (A child without a horizon
      // has output everything up to its newest step.) That bound is found only once the kept
      // steps have doubled since it was last, so that an update costs little on average.
      if (!known) {
        // The road's own bound stands.
      } else if (samples.end - samples.begin < st.prune_at) {
        keep = samples.begin;
      } else {
        keep = eager_keep(samples, keep, known_until);
        st.prune_at = 2 * (samples.end - keep) + 16;
      }
    }
    st.samples.pop_front_to(keep);
    if constexpr (EAGER) {
      Position first = st.short_circuits.begin();
      while (first < st.short_circuits.end() && st.short_circuits[first] < keep) ++first;
      st.short_circuits.pop_front_to(first);
    }
  } else {
    (void)out;
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
auto UnaryTemporalOperator<Kind, T, EAGER, ROSI>::eager_keep(
    const typename PositionRing<Sample>::Span& samples, Position limit, Tick known_until) const
    -> Position {
  const Stream& st = stream_;
  const Tick width = st.shift_ticks[st.end_shift] - st.shift_ticks[st.start_shift];
  Tick guard = known_until > width ? known_until - width : 0;
  for (int k = 0; k < st.shift_count; ++k) {
    if (st.cursors[k] < samples.end) {
      guard = std::min(guard, samples[st.cursors[k]].tick - st.shift_ticks[k]);
    }
  }
  Position keep = samples.begin;
  while (keep < limit && samples[keep + 1].tick <= guard) ++keep;
  return keep;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::leave_streaming() {
  streaming_ = false;
  // The road keeps the latest output time as one tick past it.
  if (stream_.out_next > 0) last_evaluated_ = to_duration(stream_.out_next - 1);
  if (!stream_.samples.empty()) {
    std::vector<Duration> pending;
    for (int k = 0; k < stream_.shift_count; ++k) {
      for (Position c = stream_.cursors[k]; c < stream_.samples.end(); ++c) {
        const Tick t = stream_.samples[c].tick;
        if (t < stream_.first_tick + stream_.shift_ticks[k]) continue;
        const Duration u = to_duration(t - stream_.shift_ticks[k]);
        if (last_evaluated_ && u <= *last_evaluated_) continue;
        pending.push_back(u);
      }
    }
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    for (Duration t : pending) eval_queue_.insert(t);
    ticks::append_samples(stream_.samples, cache_);
    // The cache holds every step, not thinned by dominance: fold every window in full.
    child_watermark_ = cache_.back().timestamp;
    dominated_until_ = cache_.back().timestamp;
  }
  stream_.restart();
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::update_queued(Output& out) {
  // Only RoSI mode widens with the child's reach.
  Reach child_reach{};
  if constexpr (ROSI) child_reach = child_->reach();
  const std::optional<Duration> known = child_->known_through();
  auto known_until_at = [&](Duration t) { return known ? std::min(*known, t) : t; };

  if (!scratch_.empty()) {
    for (const Step<T>& step : scratch_) {
      if (!pins_robustness(step.value)) continue;
      child_watermark_ =
          child_watermark_ ? std::max(*child_watermark_, step.timestamp) : step.timestamp;
    }
    // Times below the first new step minus the lookahead do not see the new steps: evaluate
    // them before the steps are registered.
    const Duration t0 = scratch_.front().timestamp;
    const std::optional<Duration> bound = checked_sub(t0, max_lookahead_);
    if (bound && may_emit(bound, known_until_at(t0))) {
      const Duration known_until = known_until_at(t0);
      const Context first_pass{
          bound,      dominated_until_, interval_, known_until, complete_until(known_until),
          child_reach};
      process_eval_buffer(first_pass, out);
    }
    unary_temporal_operators::register_steps(cache_, eval_queue_, scratch_, is_max, interval_,
                                             first_ts_, last_evaluated_, known, dominated_until_,
                                             !ROSI, !ROSI);
  }

  const Duration newest = cache_.empty() ? Duration::zero() : cache_.back().timestamp;
  const Duration known_until = known_until_at(newest);
  if (may_emit(std::nullopt, known_until)) {
    const Context second_pass{
        std::nullopt, dominated_until_, interval_, known_until, complete_until(known_until),
        child_reach};
    process_eval_buffer(second_pass, out);
  }

  // Keep the step held at the earliest time a pending or future window can start.
  const Duration width = saturating_sub(interval_.end, interval_.start);
  const Duration p =
      saturating_sub(std::min(child_watermark_.value_or(Duration::zero()), known_until), width);
  const Duration guard = eval_queue_.empty() ? p : std::min(p, eval_queue_.front());
  ring_buffer::guarded_prune(cache_, max_lookahead_, guard);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
Reach UnaryTemporalOperator<Kind, T, EAGER, ROSI>::reach() const {
  const Reach c = child_->reach();
  if constexpr (Kind == TemporalKind::Eventually) {
    return {interval_.start + c.first, interval_.end + c.second};
  } else {
    return {interval_.end + c.first, interval_.start + c.second};
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::reset() {
  cache_.clear();
  eval_queue_.clear();
  child_watermark_.reset();
  first_ts_.reset();
  last_evaluated_.reset();
  dominated_until_.reset();
  streaming_ = streamable_;
  stream_.restart();
  child_->reset();
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> UnaryTemporalOperator<Kind, T, EAGER, ROSI>::known_through() const {
  if constexpr (EAGER) {
    const Duration base = last_evaluated_.value_or(Duration::zero());
    const std::optional<Duration> k = child_->known_through();
    if (!k) return base;
    return std::min(base, saturating_sub(*k, interval_.end));
  } else if constexpr (ROSI) {
    // The horizon of the inputs, which the outputs may lag behind (below an Until): every
    // queued time is output at every update, so a parent may hold an output up to this
    // horizon less this operator's lookahead. Absent before the child's first output.
    if (const std::optional<Duration> k = child_->known_through()) return k;
    if (cache_.empty()) return std::nullopt;
    return cache_.back().timestamp;
  } else {
    return std::nullopt;
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::size_t UnaryTemporalOperator<Kind, T, EAGER, ROSI>::total_size() const {
  return sizeof(*this) + (cache_.capacity() + scratch_.capacity()) * sizeof(Step<T>) +
         eval_queue_.capacity() * sizeof(Duration) +
         (sweep_[0].capacity() + sweep_[1].capacity()) * sizeof(std::size_t) +
         stream_.samples.capacity() * sizeof(Sample) +
         (stream_.window_extremes.capacity() + stream_.short_circuits.capacity()) *
             sizeof(Position) +
         child_->total_size();
}

namespace unary_temporal_operators {
#define KORVO_UNARY_TEMPORAL_FUNCTIONS(T)                                                         \
  template void pop_dominated_values(RingBuffer<T>&, const Step<T>&, bool,                        \
                                     std::optional<Duration>, Duration, std::optional<Duration>); \
  template void register_sub_steps(RingBuffer<T>&, TimeQueue&, const std::vector<Step<T>>&, bool, \
                                   const TimeInterval&, std::optional<Duration>&,                 \
                                   std::optional<Duration>, std::optional<Duration>,              \
                                   std::optional<Duration>&, bool, bool);
KORVO_UNARY_TEMPORAL_FUNCTIONS(bool)
KORVO_UNARY_TEMPORAL_FUNCTIONS(double)
KORVO_UNARY_TEMPORAL_FUNCTIONS(RobustnessInterval)
#undef KORVO_UNARY_TEMPORAL_FUNCTIONS
}  // namespace unary_temporal_operators

#define KORVO_UNARY_TEMPORAL_INSTANCES(KIND, T)                              \
  template class UnaryTemporalOperator<TemporalKind::KIND, T, false, false>; \
  template class UnaryTemporalOperator<TemporalKind::KIND, T, true, false>;  \
  template class UnaryTemporalOperator<TemporalKind::KIND, T, false, true>;
KORVO_UNARY_TEMPORAL_INSTANCES(Eventually, bool)
KORVO_UNARY_TEMPORAL_INSTANCES(Eventually, double)
KORVO_UNARY_TEMPORAL_INSTANCES(Eventually, RobustnessInterval)
KORVO_UNARY_TEMPORAL_INSTANCES(Globally, bool)
KORVO_UNARY_TEMPORAL_INSTANCES(Globally, double)
KORVO_UNARY_TEMPORAL_INSTANCES(Globally, RobustnessInterval)
#undef KORVO_UNARY_TEMPORAL_INSTANCES

}  // namespace korvo
