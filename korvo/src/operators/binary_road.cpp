#include "korvo/operators/binary_road.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "binary_walk.hpp"
#include "korvo/operators/binary_caches.hpp"
#include "korvo/operators/lattice.hpp"

namespace korvo {

namespace {

// A side's kept samples as a cursor of the merging walk, over a copy of the ring's storage and
// range held by the walk: stores into the output list could otherwise alias the ring's fields.
template <class Sample>
struct SampleCursor {
  using Time = ticks::Tick;
  using Span = typename PositionRing<Sample>::Span;
  static constexpr Time none = ticks::no_tick;
  // Every walk limit lies below no_tick.
  static constexpr bool none_above_limits = true;

  const Span* span;
  typename PositionRing<Sample>::Position pos;

  [[gnu::always_inline]] Time next_time() const {
    return pos < span->end ? (*span)[pos].tick : ticks::no_tick;
  }
  [[gnu::always_inline]] void advance() { ++pos; }
  [[gnu::always_inline]] const Sample* held() const {
    return pos > span->begin ? &(*span)[pos - 1] : nullptr;
  }
};

}  // namespace

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryRoad<Kind, T, EAGER, ROSI>::update(State& state, const Step<double>& in, Output& out) {
  // The operator called this for the road: no test of the alternative is needed.
  if (state.paths.index() != 0) __builtin_unreachable();
  BinaryRoad& road = *std::get_if<BinaryRoad>(&state.paths);
  TwoChildren<T>& children = state.children;
  const typename TwoChildren<T>::Route route = children.route(in.signal);
  // One side after the other, as the caches take them: a stop in the right child leaves the
  // left child's steps taken and its watermark raised.
  children.left.run(in, route.left);
  if (!road.take(children.left, road.left_)) return hand_over(state, in, route, false, out);
  children.right.run(in, route.right);
  if (!road.take(children.right, road.right_)) return hand_over(state, in, route, true, out);
  if constexpr (ROSI) {
    road.walk_rosi(out);
  } else if constexpr (EAGER) {
    road.walk_eager(children, out);
  } else {
    road.walk_delayed(children, out);
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryRoad<Kind, T, EAGER, ROSI>::hand_over(State& state, const Step<double>& in,
                                                 typename TwoChildren<T>::Route route,
                                                 bool left_taken, Output& out) {
  Caches caches(std::move(*std::get_if<BinaryRoad>(&state.paths)));
  state.paths.template emplace<Caches>(std::move(caches));
  std::get_if<Caches>(&state.paths)->resume(state.children, in, route, left_taken, out);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
bool BinaryRoad<Kind, T, EAGER, ROSI>::take(const ChildSide<T>& child, Side& side) {
  const Position kept_end = side.samples.end();
  const Tick kept_next_from = side.next_from;
  if (take_new_steps(child, side, kept_next_from)) return true;
  // Not for this road: the side's steps taken so far go back, the caches take them all.
  side.samples.assign_range(side.samples.begin(), kept_end);
  side.next_from = kept_next_from;
  return false;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
bool BinaryRoad<Kind, T, EAGER, ROSI>::take_new_steps(const ChildSide<T>& child, Side& side,
                                                      Tick kept_next_from) {
  Tick earliest = ticks::no_tick;
  if constexpr (!EAGER && !ROSI) {
    // The watermark is found at every walk.
    (void)kept_next_from;
    return take_steps(child, side, walk_next_, earliest);
  } else {
    // Eager mode takes steps also at or before the walked time, never at or before the settled
    // horizon, where every time is decided.
    if (!take_steps(child, side, EAGER ? settled_next_ : 0, earliest)) return false;
    // No watermark before the child's first output.
    if (!side.has_output()) return true;
    // The watermark as the caches find it; a horizon beyond the ticks, and in eager mode a
    // falling one, is for the caches.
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
        for (Side* s : {&left_, &right_}) {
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
bool BinaryRoad<Kind, T, EAGER, ROSI>::take_steps(const ChildSide<T>& child, Side& side, Tick floor,
                                                  Tick& earliest) {
  const Output& steps = child.outputs();
  if (steps.empty()) return true;
  // Strictly after the newest kept step and the floor.
  Tick from = std::max(side.next_from, floor);
  for (const Step<T>& step : steps) {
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
bool BinaryRoad<Kind, T, EAGER, ROSI>::output_horizon(const ChildSide<T>& child, const Side& side,
                                                      Tick& horizon) {
  horizon = side.next_from - 1;
  const std::optional<Duration> known = child.known_through();
  return !known || ticks::tick_of(*known, horizon);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryRoad<Kind, T, EAGER, ROSI>::walk_delayed(const TwoChildren<T>& children, Output& out) {
  // The settled horizon: the earlier of the children's output horizons (a horizon beyond the
  // ticks limits nothing); none before both have output.
  const auto watermark = [](const ChildSide<T>& child, const Side& side) {
    Tick horizon = 0;
    return output_horizon(child, side, horizon) ? horizon : ticks::no_tick - 1;
  };
  if (!left_.has_output() || !right_.has_output()) return;
  const Tick limit = std::min(
      {watermark(children.left, left_), watermark(children.right, right_), ticks::no_tick - 1});

  Position ln = left_.next;
  Position rn = right_.next;
  const std::size_t first = out.size();
  const Tick walked = walk_held(ln, rn, limit, out);
  left_.next = ln;
  right_.next = rn;
  if (walked != ticks::no_tick) walk_next_ = walked + 1;
  if (out.size() > first) last_evaluated_ = out.back().timestamp;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
auto BinaryRoad<Kind, T, EAGER, ROSI>::walk_held(Position& ln, Position& rn, Tick limit,
                                                 Output& out) -> Tick {
  using Lattice = Fold<T, Kind == BinaryKind::And ? Direction::Meet : Direction::Join>;
  const typename SampleCursor<Sample>::Span left = left_.samples.span();
  const typename SampleCursor<Sample>::Span right = right_.samples.span();
  SampleCursor<Sample> lc{&left, ln};
  SampleCursor<Sample> rc{&right, rn};
  Tick walked = ticks::no_tick;
  binary_walk::merge(
      lc, rc, limit,
      [&](Tick t, const Sample* lv, const Sample* rv) __attribute__((always_inline)) {
        // A time before either side's first kept step has no value for good.
        if (lv != nullptr && rv != nullptr) {
          out.push_back(output_step(Lattice::combine(lv->value, rv->value), ticks::to_duration(t)));
        }
        return binary_walk::Visit::Passed;
      },
      walked);
  ln = lc.pos;
  rn = rc.pos;
  // Later times hold the step in force at the walked time, or a later one.
  if (ln > left.begin) left_.samples.pop_front_to(ln - 1);
  if (rn > right.begin) right_.samples.pop_front_to(rn - 1);
  return walked;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryRoad<Kind, T, EAGER, ROSI>::walk_eager(const TwoChildren<T>& children, Output& out) {
  if constexpr (EAGER && exists) {
    using Lattice = Fold<T, Kind == BinaryKind::And ? Direction::Meet : Direction::Join>;
    const bool lw = left_.has_output();
    const bool rw = right_.has_output();
    if (!lw && !rw) return;
    const Tick left_mark = lw ? left_.mark : 0;
    const Tick right_mark = rw ? right_.mark : 0;
    const bool settled_known = lw && rw;
    const Tick settled = std::min(left_mark, right_mark);
    // Every kept step is walked: beyond its watermark a side still has a value at the times of
    // its own steps.
    const Tick limit = ticks::no_tick - 1;

    const typename SampleCursor<Sample>::Span left = left_.samples.span();
    const typename SampleCursor<Sample>::Span right = right_.samples.span();
    SampleCursor<Sample> lc{&left, left_.next};
    SampleCursor<Sample> rc{&right, right_.next};
    const std::size_t first = out.size();
    const auto emit = [&](const T& value, Tick t) __attribute__((always_inline)) {
      const Duration at = ticks::to_duration(t);
      // Times already output ahead of the settled horizon are not output again.
      if (!unsettled_.contains(at)) out.push_back(output_step(value, at));
    };
    Tick walked = 0;
    const bool any = binary_walk::merge(
        lc, rc, limit,
        [&](Tick t, const Sample* ls, const Sample* rs) __attribute__((always_inline)) {
          // A side's value held at t, known through its watermark; beyond it, the value of a
          // step at t itself: an eager child's output is final at its own time, even when the
          // child may still give steps before it.
          const T* lv = ls != nullptr && (t <= left_mark || ls->tick == t) ? &ls->value : nullptr;
          const T* rv = rs != nullptr && (t <= right_mark || rs->tick == t) ? &rs->value : nullptr;
          if (lv != nullptr && rv != nullptr) {
            emit(Lattice::combine(*lv, *rv), t);
          } else if (const T* one = lv != nullptr ? lv : rv) {
            const binary_walk::Alone alone =
                binary_walk::decide_alone<Lattice>(*one, settled_known && t <= settled);
            if (alone == binary_walk::Alone::Wait) return binary_walk::Visit::Wait;
            if (alone == binary_walk::Alone::Decided) emit(Lattice::short_circuit(), t);
          }
          return binary_walk::Visit::Passed;
        },
        walked);
    left_.next = lc.pos;
    right_.next = rc.pos;
    if (any) walk_next_ = walked + 1;

    if (settled_known) {
      prune_eager(settled, children.max_lookahead());
      settled_next_ = settled + 1;
    }
    if (out.size() > first || !unsettled_.empty()) {
      binary_walk::settle<T>(
          std::span<const Step<T>>(out.data() + first, out.size() - first),
          settled_known ? std::optional<Duration>(ticks::to_duration(settled)) : std::nullopt,
          last_evaluated_, unsettled_);
    }
  } else {
    (void)children;
    (void)out;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryRoad<Kind, T, EAGER, ROSI>::prune_eager(Tick settled, Duration max_lookahead) {
  // Keep the step in force at the prune guard and every later one: a walk never goes back
  // before the settled horizon.
  Tick lookahead = 0;
  if (!ticks::tick_of(max_lookahead, lookahead)) lookahead = ticks::no_tick;
  const Tick guard = settled > lookahead ? settled - lookahead : 0;
  const auto prune_side = [guard](Side & side) __attribute__((always_inline)) {
    PositionRing<Sample>& samples = side.samples;
    Position keep = samples.begin();
    while (keep + 1 < side.next && samples[keep + 1].tick <= guard) ++keep;
    samples.pop_front_to(keep);
  };
  prune_side(left_);
  prune_side(right_);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryRoad<Kind, T, EAGER, ROSI>::walk_rosi(Output& out) {
  // Before both children have output there is no settled horizon: no walk.
  if (!left_.has_output() || !right_.has_output()) return;
  const Tick settled = std::min(left_.mark, right_.mark);

  // Every kept value is exact and held until the next step, and no child looks ahead: the
  // value held at a time up to the settled horizon is final there. The walk starts at the kept
  // front, and pruning to the settled horizon keeps the step held there and every later one.
  Position ln = left_.samples.begin();
  Position rn = right_.samples.begin();
  const std::size_t first = out.size();
  walk_held(ln, rn, settled, out);
  if (out.size() > first) last_evaluated_ = out[first].timestamp;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> BinaryRoad<Kind, T, EAGER, ROSI>::known_through() const {
  if constexpr (EAGER || ROSI) {
    if (!left_.has_output() || !right_.has_output()) {
      if constexpr (EAGER) return Duration::zero();
      return std::nullopt;
    }
    return ticks::to_duration(std::min(left_.mark, right_.mark));
  } else {
    return std::nullopt;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::size_t BinaryRoad<Kind, T, EAGER, ROSI>::held_size() const {
  return (left_.samples.capacity() + right_.samples.capacity()) * sizeof(Sample) +
         unsettled_.capacity() * sizeof(Duration);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryRoad<Kind, T, EAGER, ROSI>::reset() {
  for (Side* side : {&left_, &right_}) {
    side->samples.clear();
    side->next = 0;
    side->next_from = 0;
    side->mark = 0;
  }
  walk_next_ = 0;
  settled_next_ = 0;
  unsettled_.clear();
  last_evaluated_.reset();
}

KORVO_OPERATOR_INSTANCES(template class, BinaryRoad, BinaryKind::And, BinaryKind::Or)

}  // namespace korvo
