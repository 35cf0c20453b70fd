#include "korvo/operators/binary_operators.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "ticks.hpp"

namespace korvo {

namespace {

// The earlier timestamp of the next steps of the two caches in a merging walk; one may be
// absent, not both.
template <class T>
[[gnu::always_inline]] inline Duration earliest(const Step<T>* a, const Step<T>* b) {
  if (b == nullptr) return a->timestamp;
  if (a == nullptr) return b->timestamp;
  return std::min(a->timestamp, b->timestamp);
}

// A side's zero-order-hold value at t: known through its watermark and not expired.
template <class T>
[[gnu::always_inline]] inline const T* held_value(Duration t,
                                                  const std::optional<Duration>& watermark,
                                                  const Step<T>* current) {
  if (!watermark || *watermark < t || current == nullptr || !(t < current->hold_until)) {
    return nullptr;
  }
  return &current->value;
}

// Index of the first step not earlier than t, for a time expected near the newest step (a
// child narrowing its recent outputs): a few probes from the back before the bisection.
template <class T>
std::size_t lower_bound_near_back(const RingBuffer<T>& cache, Duration t) {
  std::size_t i = cache.size();
  for (int probes = 0; probes < 4 && i > 0; ++probes, --i) {
    if (cache[i - 1].timestamp < t) return i;
  }
  std::size_t lo = 0;
  std::size_t hi = i;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (cache[mid].timestamp < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

namespace binary_operators {

namespace {

// The settling steps over any ascending queue of times with `insert` and `forget_through`.
template <class T, class Queue>
[[gnu::always_inline]] inline void settle(std::span<const Step<T>> outputs,
                                          std::optional<Duration> settled_horizon,
                                          std::optional<Duration>& last_evaluated,
                                          Queue& unsettled) {
  if (settled_horizon) {
    for (std::size_t i = outputs.size(); i-- > 0;) {
      if (outputs[i].timestamp <= *settled_horizon) {
        last_evaluated = outputs[i].timestamp;
        break;
      }
    }
  }
  for (const Step<T>& step : outputs) {
    // Kept ascending so that the filter can bisect: when one child stalls, the queue grows
    // with every early verdict of the other.
    if (!settled_horizon || *settled_horizon < step.timestamp) unsettled.insert(step.timestamp);
  }
  if (last_evaluated) unsettled.forget_through(*last_evaluated);
}

// A plain vector as such a queue.
struct VectorQueue {
  std::vector<Duration>& times;
  void insert(Duration t) {
    const auto at = std::upper_bound(times.begin(), times.end(), t);
    if (at == times.begin() || *(at - 1) != t) times.insert(at, t);
  }
  void forget_through(Duration t) {
    times.erase(times.begin(), std::upper_bound(times.begin(), times.end(), t));
  }
};

}  // namespace

template <class T>
void settle_eager_watermark(std::span<const Step<T>> outputs,
                            std::optional<Duration> settled_horizon,
                            std::optional<Duration>& last_evaluated,
                            std::vector<Duration>& unsettled) {
  VectorQueue queue{unsettled};
  settle(outputs, settled_horizon, last_evaluated, queue);
}

#define KORVO_SETTLE_INSTANCES(T)                                                         \
  template void settle_eager_watermark(std::span<const Step<T>>, std::optional<Duration>, \
                                       std::optional<Duration>&, std::vector<Duration>&);
KORVO_SETTLE_INSTANCES(bool)
KORVO_SETTLE_INSTANCES(double)
KORVO_SETTLE_INSTANCES(RobustnessInterval)
#undef KORVO_SETTLE_INSTANCES

}  // namespace binary_operators

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
BinaryOperator<Kind, T, EAGER, ROSI>::BinaryOperator(OperatorPtr<T> left, OperatorPtr<T> right,
                                                     std::optional<RingBuffer<T>> left_cache,
                                                     std::optional<RingBuffer<T>> right_cache)
    : StlOperator<T>(EAGER || ROSI), left_(std::move(left)), right_(std::move(right)) {
  left_lookahead_ = left_->get_max_lookahead();
  right_lookahead_ = right_->get_max_lookahead();
  max_lookahead_ = std::max(left_lookahead_, right_lookahead_);
  if constexpr (can_stream) {
    // Given caches are the general form's state. In RoSI mode a child's lookahead makes its
    // recent values undecided, which the road does not follow.
    streamable_ = !left_cache && !right_cache && (!ROSI || max_lookahead_.is_zero());
    streaming_ = streamable_;
  }
  for (auto [given, side] : {std::pair{&left_cache, &left_side_}, {&right_cache, &right_side_}}) {
    if (!*given) continue;
    side->cache = std::move(**given);
    if constexpr (ROSI) {
      for (const Step<T>& step : side->cache) {
        if (is_exact(step.value)) continue;
        if (side->open++ == 0) side->first_open = step.timestamp;
      }
    }
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
OperatorPtr<T> BinaryOperator<Kind, T, EAGER, ROSI>::clone() const {
  return std::make_unique<BinaryOperator>(*this);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
BinaryOperator<Kind, T, EAGER, ROSI>::BinaryOperator(const BinaryOperator& other)
    : StlOperator<T>(other),
      left_(other.left_->clone()),
      right_(other.right_->clone()),
      left_side_(other.left_side_),
      right_side_(other.right_side_),
      unsettled_(other.unsettled_),
      left_signals_(other.left_signals_),
      right_signals_(other.right_signals_),
      routes_(other.routes_),
      next_route_(other.next_route_),
      max_lookahead_(other.max_lookahead_),
      left_lookahead_(other.left_lookahead_),
      right_lookahead_(other.right_lookahead_),
      last_evaluated_(other.last_evaluated_),
      walked_(other.walked_),
      walk_cursors_(other.walk_cursors_),
      streamable_(other.streamable_),
      streaming_(other.streaming_),
      walk_next_(other.walk_next_),
      settled_next_(other.settled_next_) {}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::fmt(std::string& out) const {
  out += '(';
  left_->fmt(out);
  out += Kind == BinaryKind::And ? ") \u2227 (" : ") v (";
  right_->fmt(out);
  out += ')';
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
SignalSet BinaryOperator<Kind, T, EAGER, ROSI>::get_signal_identifiers() {
  left_signals_.insert_all(left_->get_signal_identifiers());
  right_signals_.insert_all(right_->get_signal_identifiers());
  // The sets may have grown: routes decided before are decided again.
  routes_ = {};
  SignalSet all = left_signals_;
  all.insert_all(right_signals_);
  return all;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
[[gnu::always_inline]] inline typename BinaryOperator<Kind, T, EAGER, ROSI>::Route
BinaryOperator<Kind, T, EAGER, ROSI>::route(Name signal) {
  for (const Route& r : routes_) {
    if (r.name == signal.data() && r.size == signal.size()) return r;
  }
  // An address not seen yet (or another thread's copy of a known name): compare by content.
  Route r{signal.data(), signal.size(), left_signals_.empty() || left_signals_.contains(signal),
          right_signals_.empty() || right_signals_.contains(signal)};
  routes_[next_route_] = r;
  next_route_ = (next_route_ + 1) % routes_.size();
  return r;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::walk_back_before(Duration t) {
  // Times before t keep their values and holds; t itself and later ones are walked again.
  if (t.is_zero()) {
    walked_.reset();
  } else {
    walked_ = *checked_sub(t, Duration{0, 1});
  }
  walk_cursors_ = false;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
[[gnu::always_inline]] inline void BinaryOperator<Kind, T, EAGER, ROSI>::buffer(
    Side& side, const Step<T>& step) {
  if (last_evaluated_ && step.timestamp <= *last_evaluated_) return;
  if (walked_ && step.timestamp <= *walked_) walk_back_before(step.timestamp);
  // Replaces the value at a cached time, keeping its hold, or inserts in order.
  side.cache.insert_step(step);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
inline void BinaryOperator<Kind, T, EAGER, ROSI>::buffer_rosi(Side& side, const Step<T>& step) {
  // A RoSI child narrows earlier times until they are final, and a cached step is the
  // zero-order-hold value of later, still evaluated times: a narrower value for a cached
  // time always replaces it, whatever `last_evaluated_` is. A new time before it is kept as
  // well: a temporal child reveals change points late (an Until's time t - end once its input
  // reaches t), and the values held after it would be wrong without it.
  RingBuffer<T>& cache = side.cache;
  if (!cache.empty() && !(cache.back().timestamp < step.timestamp) && replace_rosi(side, step)) {
    return;
  }
  cache.insert_step(step);
  if (!is_exact(step.value) && (side.open++ == 0 || step.timestamp < side.first_open)) {
    side.first_open = step.timestamp;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
bool BinaryOperator<Kind, T, EAGER, ROSI>::replace_rosi(Side& side, const Step<T>& step) {
  RingBuffer<T>& cache = side.cache;
  const std::size_t p = lower_bound_near_back(cache, step.timestamp);
  Step<T>& at = cache[p];
  if (at.timestamp != step.timestamp) return false;
  const bool was_exact = is_exact(at.value);
  const bool exact = is_exact(step.value);
  at.signal = step.signal;
  at.value = step.value;
  if (was_exact && !exact) {
    if (side.open++ == 0 || step.timestamp < side.first_open) side.first_open = step.timestamp;
  } else if (!was_exact && exact && --side.open > 0 && side.first_open == step.timestamp) {
    // The earliest open value closed: the next one lies after it.
    std::size_t i = p + 1;
    while (is_exact(cache[i].value)) ++i;
    side.first_open = cache[i].timestamp;
  }
  return true;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
[[gnu::always_inline]] inline void BinaryOperator<Kind, T, EAGER, ROSI>::run_child(
    const Step<double>& in, bool routed, StlOperator<T>& child, Side& side) {
  side.scratch.clear();
  if (routed) child.update(in, side.scratch);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
[[gnu::always_inline]] inline void BinaryOperator<Kind, T, EAGER, ROSI>::raise_watermark(
    StlOperator<T>& child, Side& side) {
  const Output& scratch = side.scratch;
  if (!scratch.empty()) {
    const Duration last = scratch.back().timestamp;
    if (!side.latest || *side.latest < last) side.latest = last;
  }
  // A child that reports known_through has output everything through that time: its horizon
  // is the watermark, below its latest output when an eager child ran ahead, above it when its
  // outputs lag behind its inputs (a RoSI Until's window start, an eager operator waiting for
  // its next output). Asked even when the child was not updated, as the horizon may move. No
  // watermark before the child's first output.
  const std::optional<Duration> known = known_of(child, side);
  if (side.latest) {
    const Duration watermark = known ? *known : *side.latest;
    if constexpr (EAGER) {
      // A falling watermark can turn a time already walked into the end of the walk: walk
      // again from the last evaluated time, as if nothing had been walked.
      if (side.watermark && watermark < *side.watermark && walked_ != last_evaluated_) {
        walked_ = last_evaluated_;
        walk_cursors_ = false;
      }
    }
    side.watermark = watermark;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
[[gnu::always_inline]] inline void BinaryOperator<Kind, T, EAGER, ROSI>::absorb(
    StlOperator<T>& child, Side& side) {
  raise_watermark(child, side);
  for (const Step<T>& step : side.scratch) {
    if constexpr (ROSI) {
      buffer_rosi(side, step);
    } else {
      buffer(side, step);
    }
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
bool BinaryOperator<Kind, T, EAGER, ROSI>::take_side(Side& side, Tick floor, Tick& earliest) {
  if (side.scratch.empty()) return true;
  // Strictly after the newest kept step and the floor.
  Tick from = std::max(side.next_from, floor);
  for (const Step<T>& step : side.scratch) {
    Tick tick = 0;
    if (!ticks::takes(step, from, ticks::no_tick - 1, tick) || !is_exact(step.value)) return false;
    side.samples.push_back(Sample{tick, step.value});
    earliest = std::min(earliest, tick);
    from = tick + 1;
  }
  side.next_from = from;
  return true;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
bool BinaryOperator<Kind, T, EAGER, ROSI>::take(const StlOperator<T>& child, Side& side) {
  const Position kept_end = side.samples.end();
  const Tick kept_next_from = side.next_from;
  if (take_new_steps(child, side, kept_next_from)) return true;
  // Not for this road: the side's steps taken so far go back, the caches take them all.
  side.samples.assign_range(side.samples.begin(), kept_end);
  side.next_from = kept_next_from;
  return false;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
bool BinaryOperator<Kind, T, EAGER, ROSI>::take_new_steps(const StlOperator<T>& child, Side& side,
                                                          Tick kept_next_from) {
  Tick earliest = ticks::no_tick;
  if constexpr (!EAGER && !ROSI) {
    // The watermark is found at every walk.
    return take_side(side, walk_next_, earliest);
  } else {
    // Eager mode takes steps also at or before the walked time, never at or before the settled
    // horizon, where every time is decided.
    if (!take_side(side, EAGER ? settled_next_ : 0, earliest)) return false;
    // No watermark before the child's first output.
    if (side.next_from == 0) return true;
    // The watermark as raise_watermark finds it; a horizon beyond the ticks, and in eager mode
    // a falling one, is for the caches.
    Tick mark = 0;
    if (!output_horizon(child, side, mark) || mark == ticks::no_tick) return false;
    if constexpr (EAGER) {
      if (kept_next_from > 0 && mark < side.mark) return false;
    }
    side.mark = mark;
    if constexpr (EAGER) {
      // A step at or before the walked time makes the walk go back before it.
      if (earliest < walk_next_) {
        walk_next_ = earliest;
        for (Side* s : {&left_side_, &right_side_}) {
          while (s->next > s->samples.begin() && s->samples[s->next - 1].tick >= earliest) {
            --s->next;
          }
        }
      }
    }
    return true;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> BinaryOperator<Kind, T, EAGER, ROSI>::known_of(const StlOperator<T>& child,
                                                                       const Side& side) {
  (void)side;
  if (!child.reports_known_through()) return std::nullopt;
  return child.known_through();
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
bool BinaryOperator<Kind, T, EAGER, ROSI>::output_horizon(const StlOperator<T>& child,
                                                          const Side& side, Tick& horizon) {
  horizon = side.next_from - 1;
  const std::optional<Duration> known = known_of(child, side);
  return !known || ticks::tick_of(*known, horizon);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::stream(Output& out) {
  // The settled horizon: the earlier of the children's output horizons (a horizon beyond the
  // ticks limits nothing); none before both have output.
  const auto watermark = [](const StlOperator<T>& child, const Side& side) {
    Tick horizon = 0;
    return output_horizon(child, side, horizon) ? horizon : ticks::no_tick - 1;
  };
  if (left_side_.next_from == 0 || right_side_.next_from == 0) return;
  const Tick limit = std::min(
      {watermark(*left_, left_side_), watermark(*right_, right_side_), ticks::no_tick - 1});

  Position ln = left_side_.next;
  Position rn = right_side_.next;
  const std::size_t first = out.size();
  const Tick walked = walk_held(ln, rn, limit, out);
  left_side_.next = ln;
  right_side_.next = rn;
  if (walked != ticks::no_tick) walk_next_ = walked + 1;
  if (out.size() > first) last_evaluated_ = out.back().timestamp;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
[[gnu::always_inline]] inline auto BinaryOperator<Kind, T, EAGER, ROSI>::walk_held(
    Position& ln, Position& rn, Tick limit, Output& out) -> Tick {
  // Local copies: stores into `out` could otherwise alias every field.
  const typename PositionRing<Sample>::Span left = left_side_.samples.span();
  const typename PositionRing<Sample>::Span right = right_side_.samples.span();
  Tick walked = ticks::no_tick;
  for (;;) {
    const Tick lt = ln < left.end ? left[ln].tick : ticks::no_tick;
    const Tick rt = rn < right.end ? right[rn].tick : ticks::no_tick;
    const Tick t = std::min(lt, rt);
    if (limit < t) break;
    ln += lt == t;
    rn += rt == t;
    // A time before either side's first kept step has no value for good.
    if (ln > left.begin && rn > right.begin) {
      out.push_back(output_step(Lattice::combine(left[ln - 1].value, right[rn - 1].value),
                                ticks::to_duration(t)));
    }
    walked = t;
  }
  // Later times hold the step in force at the walked time, or a later one.
  if (ln > left.begin) left_side_.samples.pop_front_to(ln - 1);
  if (rn > right.begin) right_side_.samples.pop_front_to(rn - 1);
  return walked;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::stream_eager(Output& out) {
  if constexpr (EAGER && can_stream) {
    const bool lw = left_side_.next_from > 0;
    const bool rw = right_side_.next_from > 0;
    if (!lw && !rw) return;
    const Tick left_mark = lw ? left_side_.mark : 0;
    const Tick right_mark = rw ? right_side_.mark : 0;
    const bool settled_known = lw && rw;
    const Tick settled = std::min(left_mark, right_mark);
    // The walk ends at the first time beyond the later watermark.
    const Tick limit = std::max(left_mark, right_mark);

    const typename PositionRing<Sample>::Span left = left_side_.samples.span();
    const typename PositionRing<Sample>::Span right = right_side_.samples.span();
    Position ln = left_side_.next;
    Position rn = right_side_.next;
    const std::size_t first = out.size();
    const auto emit = [&](const T& value, Tick t) {
      const Duration at = ticks::to_duration(t);
      // Times already output ahead of the settled horizon are not output again.
      if (!unsettled_.contains(at)) out.push_back(output_step(value, at));
    };
    Tick walked = 0;
    bool any = false;
    for (;;) {
      const Tick lt = ln < left.end ? left[ln].tick : ticks::no_tick;
      const Tick rt = rn < right.end ? right[rn].tick : ticks::no_tick;
      const Tick t = std::min(lt, rt);
      if (limit < t) break;
      const Position ln_before = ln;
      const Position rn_before = rn;
      ln += lt == t;
      rn += rt == t;
      // A side's value held at t, known through its watermark.
      const T* lv = lw && t <= left_mark && ln > left.begin ? &left[ln - 1].value : nullptr;
      const T* rv = rw && t <= right_mark && rn > right.begin ? &right[rn - 1].value : nullptr;
      if (lv != nullptr && rv != nullptr) {
        emit(Lattice::combine(*lv, *rv), t);
      } else if (const T* one = lv != nullptr ? lv : rv) {
        const Alone alone = decide_alone(*one, settled_known && t <= settled);
        if (alone == Alone::Wait) {
          ln = ln_before;
          rn = rn_before;
          break;
        }
        if (alone == Alone::Decided) emit(Lattice::short_circuit(), t);
      }
      walked = t;
      any = true;
    }
    left_side_.next = ln;
    right_side_.next = rn;
    if (any) walk_next_ = walked + 1;

    // Keep the step in force at the prune guard (the settled horizon less the lookahead) and
    // every later one: a walk never goes back before the settled horizon.
    if (settled_known) {
      Tick lookahead = 0;
      if (!ticks::tick_of(max_lookahead_, lookahead)) lookahead = ticks::no_tick;
      const Tick guard = settled > lookahead ? settled - lookahead : 0;
      const auto prune_to_guard = [guard](Side& side) {
        PositionRing<Sample>& samples = side.samples;
        Position keep = samples.begin();
        while (keep + 1 < side.next && samples[keep + 1].tick <= guard) ++keep;
        samples.pop_front_to(keep);
      };
      prune_to_guard(left_side_);
      prune_to_guard(right_side_);
      settled_next_ = settled + 1;
    }
    if (out.size() > first || !unsettled_.empty()) {
      binary_operators::settle<T>(
          std::span<const Step<T>>(out.data() + first, out.size() - first),
          settled_known ? std::optional<Duration>(ticks::to_duration(settled)) : std::nullopt,
          last_evaluated_, unsettled_);
    }
  } else {
    (void)out;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::stream_rosi(Output& out) {
  // Before both children have output there is no settled horizon: no walk, and pruning to
  // the guard 0 drops nothing from ascending steps.
  if (left_side_.next_from == 0 || right_side_.next_from == 0) return;
  const Tick settled = std::min(left_side_.mark, right_side_.mark);

  // Every kept value is exact and held until the next step, and no child looks ahead: the
  // value held at a time up to the settled horizon is final there. The walk starts at the kept
  // front, and pruning to the settled horizon keeps the step held there and every later one.
  Position ln = left_side_.samples.begin();
  Position rn = right_side_.samples.begin();
  const std::size_t first = out.size();
  walk_held(ln, rn, settled, out);
  if (out.size() > first) last_evaluated_ = out[first].timestamp;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::leave_streaming() {
  streaming_ = false;
  settled_next_ = 0;
  if constexpr (EAGER || ROSI) {
    // These roads keep the watermarks as ticks: the general form compares with them.
    for (Side* side : {&left_side_, &right_side_}) {
      if (side->next_from > 0) side->watermark = ticks::to_duration(side->mark);
    }
  }
  if (walk_next_ > 0) walked_ = ticks::to_duration(walk_next_ - 1);
  for (Side* side : {&left_side_, &right_side_}) {
    // The watermark follows from it at the next absorb.
    if (side->next_from > 0) side->latest = ticks::to_duration(side->next_from - 1);
    side->cache.clear();
    ticks::append_samples(side->samples, side->cache);
    side->samples.clear();
    side->next = 0;
  }
  // The walk cursors are found again from `walked_`.
  walk_cursors_ = false;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
inline void BinaryOperator<Kind, T, EAGER, ROSI>::evaluate(Output& out) {
  const std::optional<Duration>& left_watermark = left_side_.watermark;
  const std::optional<Duration>& right_watermark = right_side_.watermark;
  const std::optional<Duration> settled = settled_horizon();
  // The walk ends at the first time beyond `limit`.
  Duration limit;
  if constexpr (EAGER) {
    if (!left_watermark && !right_watermark) return;
    limit = std::max(left_watermark.value_or(Duration::zero()),
                     right_watermark.value_or(Duration::zero()));
  } else {
    if (!settled) return;
    limit = *settled;
  }

  const RingBuffer<T>& lc = left_side_.cache;
  const RingBuffer<T>& rc = right_side_.cache;
  if (!walk_cursors_) {
    // Start after the time walked through, holding the steps in force there.
    left_side_.walked = walked_ ? lc.upper_bound(*walked_) : 0;
    right_side_.walked = walked_ ? rc.upper_bound(*walked_) : 0;
    walk_cursors_ = true;
  }
  std::size_t li = left_side_.walked;
  std::size_t ri = right_side_.walked;
  const Step<T>* left_current = li > 0 ? &lc[li - 1] : nullptr;
  const Step<T>* right_current = ri > 0 ? &rc[ri - 1] : nullptr;
  // Each side's next upcoming step, if any.
  const Step<T>* left_next = li < lc.size() ? &lc[li] : nullptr;
  const Step<T>* right_next = ri < rc.size() ? &rc[ri] : nullptr;

  auto emit = [&](const T& value, Duration t) {
    if constexpr (EAGER) {
      // Times already output ahead of the settled horizon are not output again.
      if (unsettled_.contains(t)) return;
    }
    out.push_back(output_step(value, t));
  };

  // Each time visited here is walked for good unless the walk ends on it (eager mode: a value
  // that does not decide alone), which the next walk must visit again.
  bool walked = false;
  Duration walked_through;
  while (left_next != nullptr || right_next != nullptr) {
    const Duration t = earliest(left_next, right_next);
    if (limit < t) break;
    const std::size_t li_before = li;
    const std::size_t ri_before = ri;
    if (left_next != nullptr && left_next->timestamp == t) {
      left_current = left_next;
      left_next = ++li < lc.size() ? &lc[li] : nullptr;
    }
    if (right_next != nullptr && right_next->timestamp == t) {
      right_current = right_next;
      right_next = ++ri < rc.size() ? &rc[ri] : nullptr;
    }

    const T* lv = held_value(t, left_watermark, left_current);
    const T* rv = held_value(t, right_watermark, right_current);
    if (lv != nullptr && rv != nullptr) {
      emit(Lattice::combine(*lv, *rv), t);
    } else if constexpr (EAGER) {
      if (const T* one = lv != nullptr ? lv : rv) {
        const Alone alone = decide_alone(*one, settled && t <= *settled);
        if (alone == Alone::Wait) {
          li = li_before;
          ri = ri_before;
          break;
        }
        if (alone == Alone::Decided) emit(Lattice::short_circuit(), t);
      }
    }
    walked = true;
    walked_through = t;
  }
  if (walked) {
    walked_ = walked_through;
    left_side_.walked = li;
    right_side_.walked = ri;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
[[gnu::always_inline]] inline void BinaryOperator<Kind, T, EAGER, ROSI>::evaluate_rosi(
    Output& out) const {
  const std::optional<Duration>& left_watermark = left_side_.watermark;
  const std::optional<Duration>& right_watermark = right_side_.watermark;
  if (!left_watermark || !right_watermark) return;
  const Duration limit = std::min(*left_watermark, *right_watermark);

  const RingBuffer<T>& lc = left_side_.cache;
  const RingBuffer<T>& rc = right_side_.cache;
  std::size_t li = 0;
  std::size_t ri = 0;
  const Step<T>* left_current = nullptr;
  const Step<T>* right_current = nullptr;
  const Step<T>* left_next = lc.empty() ? nullptr : &lc[0];
  const Step<T>* right_next = rc.empty() ? nullptr : &rc[0];
  const T undecided = RobustnessSemantics<T>::undecided();
  // Only an exact interval is a single point, the robustness itself; truth values and numbers
  // carry no such mark.
  constexpr bool marks_points = std::is_same_v<T, RobustnessInterval>;
  const bool left_looks_ahead = !left_lookahead_.is_zero();
  const bool right_looks_ahead = !right_lookahead_.is_zero();
  // A child value is final at t once its output is known t + lookahead; until then it could
  // still move anywhere, so the undecided value stands in for it. A value that is not exact
  // may belong to a child whose outputs run ahead of its own inputs; it stands for nothing
  // settled until the child narrows it to one point. An exact value output for t itself is the
  // robustness at t, whatever the watermark.
  auto side = [&](Duration t, Duration watermark, Duration lookahead, bool looks_ahead,
                  const Step<T>* current) -> const T* {
    // Before the child's first output there is no value to stand in for: the time is not
    // output (an undecided interval there would never be narrowed), as in delayed mode.
    if (current == nullptr) return nullptr;
    // t lies at or before the settled horizon, so at or before the watermark: only a lookahead
    // reaches beyond it.
    const bool beyond = looks_ahead && watermark < t + lookahead;
    if (!(t < current->hold_until)) return beyond ? &undecided : nullptr;
    const T* v = &current->value;
    const bool exact = is_exact(*v);
    if (exact && marks_points && current->timestamp == t) return v;
    return beyond || !exact ? &undecided : v;
  };
  while (left_next != nullptr || right_next != nullptr) {
    const Duration t = earliest(left_next, right_next);
    if (limit < t) break;
    if (left_next != nullptr && left_next->timestamp == t) {
      left_current = left_next;
      left_next = ++li < lc.size() ? &lc[li] : nullptr;
    }
    if (right_next != nullptr && right_next->timestamp == t) {
      right_current = right_next;
      right_next = ++ri < rc.size() ? &rc[ri] : nullptr;
    }
    const T* lv = side(t, *left_watermark, left_lookahead_, left_looks_ahead, left_current);
    const T* rv = side(t, *right_watermark, right_lookahead_, right_looks_ahead, right_current);
    if (lv != nullptr && rv != nullptr) out.push_back(output_step(Lattice::combine(*lv, *rv), t));
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
inline void BinaryOperator<Kind, T, EAGER, ROSI>::prune() {
  const std::optional<Duration> settled = settled_horizon();
  Duration guard = settled ? saturating_sub(*settled, max_lookahead_) : Duration::zero();
  if constexpr (ROSI) {
    // A value that is not exact stays cached until the child narrows it.
    if (left_side_.open > 0) guard = std::min(guard, left_side_.first_open);
    if (right_side_.open > 0) guard = std::min(guard, right_side_.first_open);
  }
  prune_side(left_side_, guard);
  prune_side(right_side_, guard);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
inline void BinaryOperator<Kind, T, EAGER, ROSI>::prune_side(Side& side, Duration guard) {
  const std::size_t before = side.cache.size();
  ring_buffer::guarded_prune(side.cache, max_lookahead_, guard);
  if constexpr (!ROSI) {
    // The walk cursor counts steps from the front.
    const std::size_t dropped = before - side.cache.size();
    side.walked -= std::min(side.walked, dropped);
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::update(const Step<double>& in, Output& out) {
  const Route r = route(in.signal);
  if constexpr (can_stream) {
    if (streaming_) {
      // One side after the other, as the caches take them: a stop in the right child leaves
      // the left child's steps taken and its watermark raised.
      run_child(in, r.left, *left_, left_side_);
      if (!take(*left_, left_side_)) return hand_over(in, r, false, out);
      run_child(in, r.right, *right_, right_side_);
      if (!take(*right_, right_side_)) return hand_over(in, r, true, out);
      if constexpr (ROSI) {
        return stream_rosi(out);
      } else if constexpr (EAGER) {
        return stream_eager(out);
      } else {
        return stream(out);
      }
    }
  }
  update_cached(in, r, out);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::hand_over(const Step<double>& in, Route r,
                                                     bool left_taken, Output& out) {
  leave_streaming();
  if (left_taken) {
    // Its steps are in the cache now, and the right child has run already: the watermark as
    // the caches would raise it.
    raise_watermark(*left_, left_side_);
  } else {
    absorb(*left_, left_side_);
    run_child(in, r.right, *right_, right_side_);
  }
  absorb(*right_, right_side_);
  finish_cached(out);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::update_cached(const Step<double>& in, Route r,
                                                         Output& out) {
  run_child(in, r.left, *left_, left_side_);
  absorb(*left_, left_side_);
  run_child(in, r.right, *right_, right_side_);
  absorb(*right_, right_side_);
  finish_cached(out);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::finish_cached(Output& out) {
  const std::size_t first = out.size();
  if constexpr (ROSI) {
    evaluate_rosi(out);
  } else {
    evaluate(out);
  }

  prune();

  if constexpr (EAGER) {
    binary_operators::settle<T>(std::span<const Step<T>>(out.data() + first, out.size() - first),
                                settled_horizon(), last_evaluated_, unsettled_);
  } else if constexpr (ROSI) {
    if (out.size() > first) last_evaluated_ = out[first].timestamp;
  } else {
    if (out.size() > first) last_evaluated_ = out.back().timestamp;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
Reach BinaryOperator<Kind, T, EAGER, ROSI>::reach() const {
  const Reach l = left_->reach();
  const Reach r = right_->reach();
  return {std::max(l.first, r.first), std::max(l.second, r.second)};
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::reset() {
  for (Side* side : {&left_side_, &right_side_}) {
    side->cache.clear();
    side->latest.reset();
    side->watermark.reset();
    side->walked = 0;
    side->open = 0;
    side->samples.clear();
    side->next = 0;
    side->next_from = 0;
    side->mark = 0;
  }
  streaming_ = streamable_;
  walk_next_ = 0;
  settled_next_ = 0;
  unsettled_.clear();
  last_evaluated_.reset();
  walked_.reset();
  walk_cursors_ = true;
  left_->reset();
  right_->reset();
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> BinaryOperator<Kind, T, EAGER, ROSI>::known_through() const {
  if constexpr (EAGER) {
    if (streaming_) {
      if (left_side_.next_from == 0 || right_side_.next_from == 0) return Duration::zero();
      return ticks::to_duration(std::min(left_side_.mark, right_side_.mark));
    }
    return settled_horizon().value_or(Duration::zero());
  } else if constexpr (ROSI) {
    // The horizon of the inputs, as the children report theirs: the outputs may lag behind it
    // (below an Until, whose outputs stop at its window start), and a parent settles a held
    // value only a lookahead behind it.
    if (streaming_) {
      if (left_side_.next_from == 0 || right_side_.next_from == 0) return std::nullopt;
      return ticks::to_duration(std::min(left_side_.mark, right_side_.mark));
    }
    return settled_horizon();
  } else {
    return std::nullopt;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::size_t BinaryOperator<Kind, T, EAGER, ROSI>::total_size() const {
  return sizeof(*this) +
         (left_side_.cache.capacity() + right_side_.cache.capacity() +
          left_side_.scratch.capacity() + right_side_.scratch.capacity()) *
             sizeof(Step<T>) +
         (left_side_.samples.capacity() + right_side_.samples.capacity()) * sizeof(Sample) +
         unsettled_.capacity() * sizeof(Duration) +
         (left_signals_.capacity() + right_signals_.capacity()) * sizeof(Name) +
         left_->total_size() + right_->total_size();
}

#define KORVO_BINARY_OPERATOR_INSTANCES(KIND, T)                    \
  template class BinaryOperator<BinaryKind::KIND, T, false, false>; \
  template class BinaryOperator<BinaryKind::KIND, T, true, false>;  \
  template class BinaryOperator<BinaryKind::KIND, T, false, true>;
KORVO_BINARY_OPERATOR_INSTANCES(And, bool)
KORVO_BINARY_OPERATOR_INSTANCES(And, double)
KORVO_BINARY_OPERATOR_INSTANCES(And, RobustnessInterval)
KORVO_BINARY_OPERATOR_INSTANCES(Or, bool)
KORVO_BINARY_OPERATOR_INSTANCES(Or, double)
KORVO_BINARY_OPERATOR_INSTANCES(Or, RobustnessInterval)
#undef KORVO_BINARY_OPERATOR_INSTANCES

}  // namespace korvo
