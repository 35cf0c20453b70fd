#include "korvo/operators/unary_temporal_road.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/operators/ticks.hpp"
#include "korvo/operators/unary_temporal_caches.hpp"

namespace korvo {

using ticks::tick_of;
using ticks::to_duration;
using ticks::to_tick;

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
bool UnaryTemporalRoad<Kind, T, EAGER, ROSI>::fits(TimeInterval interval) {
  Tick end_tick = 0;
  return interval.start <= interval.end && tick_of(interval.end, end_tick) &&
         end_tick < ticks::no_tick - 1;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
UnaryTemporalRoad<Kind, T, EAGER, ROSI>::UnaryTemporalRoad(TimeInterval interval,
                                                           Duration max_lookahead)
    : interval_(interval), max_lookahead_(max_lookahead) {
  // Steps up to the limit keep every window end below no_tick.
  tick_limit_ = ticks::no_tick - 1 - to_tick(interval.end);
  for (Duration shift : {Duration::zero(), interval.start, interval.end}) {
    const Tick tick = to_tick(shift);
    if (shift_count_ == 0 || shift_ticks_[shift_count_ - 1] != tick) {
      shift_ticks_[shift_count_++] = tick;
    }
    if (shift == interval.start) start_shift_ = shift_count_ - 1;
    end_shift_ = shift_count_ - 1;
  }
  start_tick_ = shift_ticks_[start_shift_];
  end_tick_ = shift_ticks_[end_shift_];
  restart();
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
auto UnaryTemporalRoad<Kind, T, EAGER, ROSI>::run_for_state() const -> Run {
  if (skipping_ != 0) {
    return shift_count_ == 1 ? &run<1, true> : shift_count_ == 2 ? &run<2, true> : &run<3, true>;
  }
  return shift_count_ == 1 ? &run<1, false> : shift_count_ == 2 ? &run<2, false> : &run<3, false>;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalRoad<Kind, T, EAGER, ROSI>::restart() {
  samples_.clear();
  window_extremes_.clear();
  first_tick_ = 0;
  next_from_ = 0;
  for (Position& cursor : cursors_) cursor = 0;
  skipping_ = (1u << shift_count_) - 1;
  run_ = run_for_state();
  window_start_ = 0;
  window_next_ = 0;
  short_circuits_.clear();
  out_next_ = 0;
  prune_at_ = 0;
  told_.clear();
  child_horizon_ = false;
  known_floor_ = 0;
  known_until_ = 0;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::size_t UnaryTemporalRoad<Kind, T, EAGER, ROSI>::heap_size() const {
  return samples_.capacity() * sizeof(Sample) +
         (window_extremes_.capacity() + short_circuits_.capacity()) * sizeof(Position) +
         told_.capacity() * sizeof(Duration) + passed_.capacity() * sizeof(Tick);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
template <int Shifts, bool Skipping>
void UnaryTemporalRoad<Kind, T, EAGER, ROSI>::run(Paths& paths, const StlOperator<T>& child,
                                                  const Output& steps, Output& out) {
  UnaryTemporalRoad& road = active(paths);
  if (!road.take_in_order(steps)) [[unlikely]]
    return hand_over(paths, child, steps, out);
  road.walk<Shifts, Skipping>(child, out);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalRoad<Kind, T, EAGER, ROSI>::hand_over(Paths& paths, const StlOperator<T>& child,
                                                        const Output& steps, Output& out) {
  Caches caches(std::move(active(paths)));
  paths.template emplace<Caches>(std::move(caches));
  std::get_if<1>(&paths)->update(child, steps, out);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
bool UnaryTemporalRoad<Kind, T, EAGER, ROSI>::take_in_order(const Output& steps) {
  if constexpr (EAGER) fresh_ = samples_.end();
  if (steps.empty()) return true;
  const Position kept = samples_.end();
  Tick from = next_from_;
  for (const Step<T>& step : steps) {
    Tick tick = 0;
    if (!ticks::takes(step, from, tick_limit_, tick)) {
      // Not for this road: the steps taken so far go back, the caches take them all.
      samples_.assign_range(samples_.begin(), kept);
      if constexpr (EAGER) {
        Position last = short_circuits_.end();
        while (last > short_circuits_.begin() && short_circuits_[last - 1] >= kept) --last;
        short_circuits_.assign_range(short_circuits_.begin(), last);
      }
      return false;
    }
    if constexpr (EAGER) {
      if (Lattice::is_short_circuit(step.value)) short_circuits_.push_back(samples_.end());
    }
    samples_.push_back({tick, step.value});
    from = tick + 1;
  }
  // The window deque holds distinct kept positions only: with the samples' capacity the walk
  // never grows it.
  if (window_extremes_.capacity() < samples_.capacity()) [[unlikely]] {
    window_extremes_.reserve(samples_.capacity());
  }
  next_from_ = from;
  // Positions count from 0 after a restart: the road's first step.
  if (kept == 0) first_tick_ = samples_[0].tick;
  return true;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
auto UnaryTemporalRoad<Kind, T, EAGER, ROSI>::short_circuit_in(Tick wa, Tick wb,
                                                               Tick known_until) const
    -> const Sample* {
  const PositionRing<Position>& decisive = short_circuits_;
  // The first short-circuit step at or after the window start.
  Position lo = decisive.begin();
  Position hi = decisive.end();
  while (lo < hi) {
    const Position mid = lo + (hi - lo) / 2;
    if (samples_[decisive[mid]].tick < wa) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < decisive.end() && samples_[decisive[lo]].tick <= wb) return &samples_[decisive[lo]];
  // The value held at the start counts once the child's horizon reaches it; before, a later
  // step may still change it.
  if (wa <= known_until && lo > decisive.begin()) {
    const Position held = decisive[lo - 1];
    if (held + 1 == samples_.end() || wa < samples_[held + 1].tick) return &samples_[held];
  }
  return nullptr;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
template <int Shifts>
void UnaryTemporalRoad<Kind, T, EAGER, ROSI>::skip_before_first(Position newest) {
  // The steps ascend, so once a cursor meets a step at or after its first time the rest follow.
  for (int k = 0; k < Shifts; ++k) {
    if (!(skipping_ & (1u << k))) continue;
    const Tick from = first_tick_ + shift_ticks_[k];
    Position& c = cursors_[k];
    while (c < newest && samples_[c].tick < from) ++c;
    if (c < newest) skipping_ &= ~(1u << k);
  }
}

// The positions one walk moves, as locals: the outputs' stores could alias the road's fields,
// which would make the walk load them again after each. The loops over the shifts are unrolled
// before the locals are given registers, which constant indices into the arrays need.
template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
template <int Shifts>
class UnaryTemporalRoad<Kind, T, EAGER, ROSI>::Walk {
 public:
  [[gnu::always_inline]] Walk(UnaryTemporalRoad& road, Position newest)
      : samples(road.samples_.span()),
        extremes(road.window_extremes_.span()),
        newest(newest),
        window_start(road.window_start_),
        window_next(road.window_next_),
        out_next(road.out_next_) {
#pragma GCC unroll 3
    for (int k = 0; k < Shifts; ++k) {
      // The first shift is always 0.
      shifts[k] = k == 0 ? 0 : road.shift_ticks_[k];
      cursors[k] = road.cursors_[k];
    }
  }

  // The next pending time: the earliest over the shifts of the step at each cursor, shifted,
  // each shift's own in `candidates`. Each shift's times ascend with the steps; no_tick when
  // every cursor is through.
  [[gnu::always_inline]] Tick next_pending(Tick (&candidates)[Shifts]) const {
    Tick tau = ticks::no_tick;
#pragma GCC unroll 3
    for (int k = 0; k < Shifts; ++k) {
      candidates[k] = cursors[k] < newest ? samples[cursors[k]].tick - shifts[k] : ticks::no_tick;
      tau = std::min(tau, candidates[k]);
    }
    return tau;
  }
  // Moves past the pending time tau on every shift that gave it.
  [[gnu::always_inline]] void pass(const Tick (&candidates)[Shifts], Tick tau) {
#pragma GCC unroll 3
    for (int k = 0; k < Shifts; ++k) cursors[k] += candidates[k] == tau;
  }

  // The value of the complete window [wa, wb]: the one held at its start joined with the
  // steps after it, the windows being moved in time order.
  [[gnu::always_inline]] T complete_window(Tick wa, Tick wb) {
    admit_through(wb);
    start_window_at(wa);
    // Only NaN in the window: the fold is NaN.
    if (extremes.begin == extremes.end) return RobustnessSemantics<T>::undecided();
    return samples[extremes[extremes.begin]].value;
  }
  // Lets the steps up to the window end into the deque.
  [[gnu::always_inline]] void admit_through(Tick wb) {
    for (; window_next < newest && samples[window_next].tick <= wb; ++window_next) {
      const T& v = samples[window_next].value;
      if (has_nan(v)) continue;
      while (extremes.begin != extremes.end &&
             Lattice::outranks(v, samples[extremes[extremes.end - 1]].value)) {
        --extremes.end;
      }
      extremes[extremes.end++] = window_next;
    }
  }
  // Moves the window start to the step held at wa, dropping the deque's positions before it.
  [[gnu::always_inline]] void start_window_at(Tick wa) {
    while (window_start + 1 < newest && samples[window_start + 1].tick <= wa) ++window_start;
    while (extremes.begin != extremes.end && extremes[extremes.begin] < window_start) {
      ++extremes.begin;
    }
  }
  // Eager mode: times decided early move no window, but every later window starts after the
  // latest output time plus the start, so the steps before the one held there are done with.
  [[gnu::always_inline]] void start_after_latest_output(Tick start) {
    if (out_next == 0) return;
    start_window_at(out_next - 1 + start);
    if (window_next < window_start) window_next = window_start;
  }

  // Hands the moved positions back to the road.
  [[gnu::always_inline]] void store(UnaryTemporalRoad& road) const {
#pragma GCC unroll 3
    for (int k = 0; k < Shifts; ++k) road.cursors_[k] = cursors[k];
    road.window_start_ = window_start;
    road.window_next_ = window_next;
    road.out_next_ = out_next;
    road.window_extremes_.assign_range(extremes.begin, extremes.end);
  }

  const Samples samples;
  typename PositionRing<Position>::Span extremes;
  const Position newest;
  Tick shifts[Shifts];
  Position cursors[Shifts];
  Position window_start;
  Position window_next;
  Tick out_next;
};

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
template <int Shifts, bool Skipping>
void UnaryTemporalRoad<Kind, T, EAGER, ROSI>::walk(const StlOperator<T>& child, Output& out) {
  const Position newest = samples_.end();
  if (newest == samples_.begin()) return;
  Tick known_until = samples_[newest - 1].tick;
  const std::optional<Duration> known =
      child.reports_known_through() ? child.known_through() : std::nullopt;
  // Eager mode: whether the child has output beyond its horizon, and then the time through
  // which the outputs are complete: the latest known_through reported, or the horizon less the
  // window's end (see `told_`).
  [[maybe_unused]] bool ahead = false;
  [[maybe_unused]] Tick told_floor = 0;
  if (known) {
    Tick known_tick = 0;
    if (tick_of(*known, known_tick)) {
      if constexpr (EAGER) {
        ahead = known_tick < known_until;
        const Tick end = end_tick_;
        const Tick reported = child_horizon_ ? known_floor_ : out_next_ > 0 ? out_next_ - 1 : 0;
        told_floor = std::max(known_tick > end ? known_tick - end : 0, reported);
      }
      known_until = std::min(known_until, known_tick);
    }
  }
  if constexpr (EAGER) known_until_ = known_until;
  // A window [tau + start, tau + end] is complete when tau <= limit; none is while the horizon
  // lies before `end`, and delayed mode has nothing to do then.
  const Tick end = end_tick_;
  const bool any_complete = end <= known_until;
  if constexpr (!EAGER) {
    if (!any_complete) return;
  }
  const Tick limit = any_complete ? known_until - end : 0;
  if constexpr (Skipping) {
    skip_before_first<Shifts>(newest);
    // Every cursor has met its first step: the later walks go without this.
    if (skipping_ == 0) run_ = run_for_state();
  }
  const Tick start = start_tick_;
  [[maybe_unused]] const std::size_t first_output = out.size();
  if constexpr (EAGER) {
    if (ahead && out_next_ > 0) [[unlikely]]
      tell_passed(out, told_floor);
  }
  Walk<Shifts> w(*this, newest);
  for (;;) {
    Tick candidates[Shifts];
    const Tick tau = w.next_pending(candidates);
    if constexpr (EAGER) {
      // (Delayed mode needs no such test: no_tick lies beyond every limit.)
      if (tau == ticks::no_tick) break;
      // Eager outputs go in time order. A step's shifted time at or before the latest output
      // one is no change point of the outputs: the value output before it holds there (the
      // short-circuit value that decided the later outputs lies in its window too).
      if (tau < w.out_next) {
        // (While the child is ahead of its horizon, tell_passed has output it where parents
        // cannot hold it yet.)
        w.pass(candidates, tau);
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
      value = w.complete_window(tau + start, tau + end);
    }
    append_output(out, value, to_duration(tau));
    w.out_next = tau + 1;
    w.pass(candidates, tau);
  }
  if constexpr (EAGER) {
    w.start_after_latest_output(start);
    if (ahead) [[unlikely]]
      note_told(out, first_output, told_floor);
    // Complete through the latest output, or only through the floor while the child is ahead:
    // a later child step lies after the child's horizon, so the times it adds lie after the
    // horizon less the window's end, or before the latest output with the value held there.
    // Times once complete stay so.
    // (Until the child first reports a horizon, the latest output is known_through() without
    // any bookkeeping.)
    if (known || child_horizon_) {
      if (!child_horizon_) {
        // From here on the floor: it starts at what known_through() gave so far.
        child_horizon_ = true;
        known_floor_ = out_next_ > 0 ? out_next_ - 1 : 0;
      }
      const Tick latest = w.out_next > 0 ? w.out_next - 1 : 0;
      known_floor_ = std::max(known_floor_, ahead ? std::min(latest, told_floor) : latest);
      // Parents hold every output through the operator's known_through.
      if (!told_.empty()) [[unlikely]] {
        told_.forget_through(to_duration(known_floor_));
      }
    }
  }
  w.store(*this);
  // Every pending time is at or after the first cursor's step, every later window starts at or
  // after the step held at the latest one.
  prune(std::min(w.cursors[0], w.window_start), known_until, known.has_value());
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalRoad<Kind, T, EAGER, ROSI>::tell_passed(Output& out, Tick floor) {
  // The walk passes over the times the new steps shift to before the latest output (the steps
  // of earlier updates shift to pending times or were walked): output them here, before the
  // walk's outputs, which all come after them.
  std::vector<Tick>& passed = passed_;
  passed.clear();
  const Tick latest = out_next_ - 1;
  for (Position p = fresh_; p < samples_.end(); ++p) {
    const Tick t = samples_[p].tick;
    for (const int k : {start_shift_, end_shift_}) {
      const Tick shift = shift_ticks_[k];
      if (t < shift || t - shift < first_tick_) continue;
      const Tick u = t - shift;
      if (floor < u && u <= latest) passed.push_back(u);
    }
  }
  std::sort(passed.begin(), passed.end());
  passed.erase(std::unique(passed.begin(), passed.end()), passed.end());
  for (const Tick u : passed) {
    const Duration at = to_duration(u);
    if (told_.contains(at)) continue;
    append_output(out, Lattice::short_circuit(), at);
    told_.insert(at);
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalRoad<Kind, T, EAGER, ROSI>::note_told(const Output& out, std::size_t first,
                                                        Tick floor) {
  const Duration after = to_duration(floor);
  for (std::size_t i = first; i < out.size(); ++i) {
    if (after < out[i].timestamp) told_.insert(out[i].timestamp);
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalRoad<Kind, T, EAGER, ROSI>::prune(Position keep, Tick known_until,
                                                    bool child_has_horizon) {
  if constexpr (EAGER) {
    // An eager child that reports a horizon may later give a step out of order, after that
    // horizon, and the caches then take over with these steps and evaluate the windows that
    // step touches again: keep the steps from the one in force at the earlier of the child's
    // horizon less the window's width and the first pending time. (A child without a horizon
    // has output everything up to its newest step.) That bound is found only once the kept
    // steps have doubled since it was last, so that an update costs little on average.
    if (!child_has_horizon) {
      // The road's own bound stands.
    } else if (samples_.size() < prune_at_) {
      keep = samples_.begin();
    } else {
      keep = eager_keep(keep, known_until);
      prune_at_ = 2 * (samples_.end() - keep) + 16;
    }
  }
  samples_.pop_front_to(keep);
  if constexpr (EAGER) {
    Position first = short_circuits_.begin();
    while (first < short_circuits_.end() && short_circuits_[first] < keep) ++first;
    short_circuits_.pop_front_to(first);
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
auto UnaryTemporalRoad<Kind, T, EAGER, ROSI>::eager_keep(Position limit, Tick known_until) const
    -> Position {
  const Tick width = shift_ticks_[end_shift_] - shift_ticks_[start_shift_];
  Tick guard = known_until > width ? known_until - width : 0;
  for (int k = 0; k < shift_count_; ++k) {
    if (cursors_[k] < samples_.end()) {
      guard = std::min(guard, samples_[cursors_[k]].tick - shift_ticks_[k]);
    }
  }
  Position keep = samples_.begin();
  while (keep < limit && samples_[keep + 1].tick <= guard) ++keep;
  return keep;
}

#define KORVO_UNARY_TEMPORAL_ROAD_INSTANCES(KIND, T)                     \
  template class UnaryTemporalRoad<TemporalKind::KIND, T, false, false>; \
  template class UnaryTemporalRoad<TemporalKind::KIND, T, true, false>;
KORVO_UNARY_TEMPORAL_ROAD_INSTANCES(Eventually, bool)
KORVO_UNARY_TEMPORAL_ROAD_INSTANCES(Eventually, double)
KORVO_UNARY_TEMPORAL_ROAD_INSTANCES(Globally, bool)
KORVO_UNARY_TEMPORAL_ROAD_INSTANCES(Globally, double)
#undef KORVO_UNARY_TEMPORAL_ROAD_INSTANCES

}  // namespace korvo
