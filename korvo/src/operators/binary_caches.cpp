#include "korvo/operators/binary_caches.hpp"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>

#include "binary_walk.hpp"
#include "korvo/operators/lattice.hpp"
#include "korvo/operators/ticks.hpp"

namespace korvo {

namespace {

// A cache as a cursor of the merging walk, with the step in force and the next one at hand.
template <class T>
struct CacheCursor {
  using Time = Duration;
  static constexpr Duration none = Duration::open_end();
  // A limit may be the open end itself.
  static constexpr bool none_above_limits = false;

  [[gnu::always_inline]] CacheCursor(const RingBuffer<T>& c, std::size_t p)
      : cache(&c),
        pos(p),
        current(p > 0 ? &c[p - 1] : nullptr),
        upcoming(p < c.size() ? &c[p] : nullptr) {}

  [[gnu::always_inline]] Duration next_time() const {
    return upcoming != nullptr ? upcoming->timestamp : none;
  }
  [[gnu::always_inline]] bool done() const { return upcoming == nullptr; }
  [[gnu::always_inline]] const Step<T>* held() const { return current; }
  [[gnu::always_inline]] void advance() {
    current = upcoming;
    upcoming = ++pos < cache->size() ? &(*cache)[pos] : nullptr;
  }

  const RingBuffer<T>* cache;
  std::size_t pos;
  const Step<T>* current;
  const Step<T>* upcoming;
};

// A side's zero-order-hold value at t: known through its watermark and not expired. In eager
// mode also the value of a step at t itself beyond the watermark: an eager child's output is
// final at its own time, even when the child may still give steps before it.
template <bool EAGER, class T>
[[gnu::always_inline]] inline const T* held_value(Duration t,
                                                  const std::optional<Duration>& watermark,
                                                  const Step<T>* current) {
  if (current == nullptr || !(t < current->hold_until)) return nullptr;
  if (!watermark) return nullptr;
  if (*watermark < t && !(EAGER && current->timestamp == t)) return nullptr;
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

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
BinaryCaches<Kind, T, EAGER, ROSI>::BinaryCaches(Road&& road)
    : unsettled_(std::move(road.unsettled_)), last_evaluated_(road.last_evaluated_) {
  for (auto [from, to] : {std::pair{&road.left_, &left_}, {&road.right_, &right_}}) {
    if (from->has_output()) {
      to->progress.latest = ticks::to_duration(from->next_from - 1);
      // The eager and RoSI roads keep the watermarks; the delayed one finds them at every walk,
      // and the next update's raise_watermark sets them here.
      if constexpr (EAGER || ROSI) to->watermark = ticks::to_duration(from->mark);
    }
    // The road keeps exact values only: nothing is open.
    ticks::append_samples(from->samples, to->cache);
  }
  if (road.walk_next_ > 0) walked_ = ticks::to_duration(road.walk_next_ - 1);
  // The walk cursors are found again from `walked_`.
  walk_cursors_ = false;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::update(TwoChildren<T>& children, const Step<double>& in,
                                                Output& out) {
  const typename TwoChildren<T>::Route route = children.route(in.signal);
  children.left.run(in, route.left);
  absorb(children.left, left_);
  children.right.run(in, route.right);
  absorb(children.right, right_);
  finish(children, out);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::resume(TwoChildren<T>& children, const Step<double>& in,
                                                typename TwoChildren<T>::Route route,
                                                bool left_taken, Output& out) {
  if (left_taken) {
    // Its steps are in the cache now, and the right child has run already: the watermark as
    // the caches would raise it.
    raise_watermark(children.left, left_);
  } else {
    absorb(children.left, left_);
    children.right.run(in, route.right);
  }
  absorb(children.right, right_);
  finish(children, out);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::raise_watermark(const ChildSide<T>& child, Side& side) {
  side.progress.note(child.outputs());
  // Asked even when the child was not updated, as the horizon may move.
  const std::optional<Duration> watermark = side.progress.watermark(child.known_through());
  if (!watermark) return;
  if constexpr (EAGER) {
    // A falling watermark can turn a time already walked into the end of the walk: walk
    // again from the last evaluated time, as if nothing had been walked.
    if (side.watermark && *watermark < *side.watermark && walked_ != last_evaluated_) {
      walked_ = last_evaluated_;
      walk_cursors_ = false;
    }
  }
  side.watermark = watermark;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::absorb(const ChildSide<T>& child, Side& side) {
  raise_watermark(child, side);
  for (const Step<T>& step : child.outputs()) {
    if constexpr (ROSI) {
      buffer_rosi(side, step);
    } else {
      buffer(side, step);
    }
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::walk_back_before(Duration t) {
  // Times before t keep their values and holds; t itself and later ones are walked again.
  if (t.is_zero()) {
    walked_.reset();
  } else {
    walked_ = *checked_sub(t, Duration{0, 1});
  }
  walk_cursors_ = false;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::buffer(Side& side, const Step<T>& step) {
  if (last_evaluated_ && step.timestamp <= *last_evaluated_) return;
  if (walked_ && step.timestamp <= *walked_) walk_back_before(step.timestamp);
  // Replaces the value at a cached time, keeping its hold, or inserts in order.
  side.cache.insert_step(step);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::buffer_rosi(Side& side, const Step<T>& step) {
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
bool BinaryCaches<Kind, T, EAGER, ROSI>::replace_rosi(Side& side, const Step<T>& step) {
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
void BinaryCaches<Kind, T, EAGER, ROSI>::finish(const TwoChildren<T>& children, Output& out) {
  const std::size_t first = out.size();
  if constexpr (ROSI) {
    evaluate_rosi(children, out);
  } else {
    evaluate(out);
  }

  prune(children.max_lookahead());

  if constexpr (EAGER) {
    binary_walk::settle<T>(std::span<const Step<T>>(out.data() + first, out.size() - first),
                           settled_horizon(), last_evaluated_, unsettled_);
  } else if constexpr (ROSI) {
    if (out.size() > first) last_evaluated_ = out[first].timestamp;
  } else {
    if (out.size() > first) last_evaluated_ = out.back().timestamp;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::evaluate(Output& out) {
  using Lattice = Fold<T, Kind == BinaryKind::And ? Direction::Meet : Direction::Join>;
  const std::optional<Duration>& left_watermark = left_.watermark;
  const std::optional<Duration>& right_watermark = right_.watermark;
  const std::optional<Duration> settled = settled_horizon();
  // The walk ends at the first time beyond `limit`.
  Duration limit;
  if constexpr (EAGER) {
    if (!left_watermark && !right_watermark) return;
    // Every cached step is walked: beyond its watermark a side still has a value at the times
    // of its own steps.
    limit = Duration::open_end();
  } else {
    if (!settled) return;
    limit = *settled;
  }

  if (!walk_cursors_) {
    // Start after the time walked through, holding the steps in force there.
    left_.walked = walked_ ? left_.cache.upper_bound(*walked_) : 0;
    right_.walked = walked_ ? right_.cache.upper_bound(*walked_) : 0;
    walk_cursors_ = true;
  }
  CacheCursor<T> lc(left_.cache, left_.walked);
  CacheCursor<T> rc(right_.cache, right_.walked);

  const auto emit = [&](const T& value, Duration t) __attribute__((always_inline)) {
    if constexpr (EAGER) {
      // Times already output ahead of the settled horizon are not output again.
      if (unsettled_.contains(t)) return;
    }
    out.push_back(output_step(value, t));
  };

  // Each time visited here is walked for good unless the walk waits on it (eager mode: a value
  // that does not decide alone), which the next walk must visit again.
  Duration walked_through;
  const bool walked = binary_walk::merge(
      lc, rc, limit,
      [&](Duration t, const Step<T>* left_current, const Step<T>* right_current)
          __attribute__((always_inline)) {
            const T* lv = held_value<EAGER>(t, left_watermark, left_current);
            const T* rv = held_value<EAGER>(t, right_watermark, right_current);
            if (lv != nullptr && rv != nullptr) {
              emit(Lattice::combine(*lv, *rv), t);
            } else if constexpr (EAGER) {
              if (const T* one = lv != nullptr ? lv : rv) {
                const binary_walk::Alone alone =
                    binary_walk::decide_alone<Lattice>(*one, settled && t <= *settled);
                if (alone == binary_walk::Alone::Wait) return binary_walk::Visit::Wait;
                if (alone == binary_walk::Alone::Decided) emit(Lattice::short_circuit(), t);
              }
            }
            return binary_walk::Visit::Passed;
          },
      walked_through);
  if (walked) {
    walked_ = walked_through;
    left_.walked = lc.pos;
    right_.walked = rc.pos;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::evaluate_rosi(const TwoChildren<T>& children,
                                                       Output& out) const {
  using Lattice = Fold<T, Kind == BinaryKind::And ? Direction::Meet : Direction::Join>;
  const std::optional<Duration>& left_watermark = left_.watermark;
  const std::optional<Duration>& right_watermark = right_.watermark;
  if (!left_watermark || !right_watermark) return;
  const Duration limit = std::min(*left_watermark, *right_watermark);

  const T undecided = RobustnessSemantics<T>::undecided();
  // Only an exact interval is a single point, the robustness itself; truth values and numbers
  // carry no such mark.
  constexpr bool marks_points = std::is_same_v<T, RobustnessInterval>;
  const Duration left_lookahead = children.left.lookahead();
  const Duration right_lookahead = children.right.lookahead();
  const bool left_looks_ahead = !left_lookahead.is_zero();
  const bool right_looks_ahead = !right_lookahead.is_zero();
  // A child value is final at t once its output is known t + lookahead; until then it could
  // still move anywhere, so the undecided value stands in for it. A value that is not exact
  // may belong to a child whose outputs run ahead of its own inputs; it stands for nothing
  // settled until the child narrows it to one point. An exact value output for t itself is the
  // robustness at t, whatever the watermark.
  auto side = [&](Duration t, Duration watermark, Duration lookahead, bool looks_ahead,
                  const Step<T>* current) __attribute__((always_inline))
                  ->const T* {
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
  CacheCursor<T> lc(left_.cache, 0);
  CacheCursor<T> rc(right_.cache, 0);
  Duration walked;
  binary_walk::merge(
      lc, rc, limit,
      [&](Duration t, const Step<T>* left_current,
          const Step<T>* right_current) __attribute__((always_inline)) {
        const T* lv = side(t, *left_watermark, left_lookahead, left_looks_ahead, left_current);
        const T* rv = side(t, *right_watermark, right_lookahead, right_looks_ahead, right_current);
        if (lv != nullptr && rv != nullptr) {
          out.push_back(output_step(Lattice::combine(*lv, *rv), t));
        }
        return binary_walk::Visit::Passed;
      },
      walked);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::prune(Duration max_lookahead) {
  const std::optional<Duration> settled = settled_horizon();
  Duration guard = settled ? saturating_sub(*settled, max_lookahead) : Duration::zero();
  if constexpr (ROSI) {
    // A value that is not exact stays cached until the child narrows it.
    if (left_.open > 0) guard = std::min(guard, left_.first_open);
    if (right_.open > 0) guard = std::min(guard, right_.first_open);
  }
  prune_side(left_, guard, max_lookahead);
  prune_side(right_, guard, max_lookahead);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::prune_side(Side& side, Duration guard,
                                                    Duration max_lookahead) {
  const std::size_t before = side.cache.size();
  ring_buffer::guarded_prune(side.cache, max_lookahead, guard);
  if constexpr (!ROSI) {
    // The walk cursor counts steps from the front.
    const std::size_t dropped = before - side.cache.size();
    side.walked -= std::min(side.walked, dropped);
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> BinaryCaches<Kind, T, EAGER, ROSI>::known_through() const {
  if constexpr (EAGER) {
    return settled_horizon().value_or(Duration::zero());
  } else if constexpr (ROSI) {
    // The horizon of the inputs, as the children report theirs: the outputs may lag behind it
    // (below an Until, whose outputs stop at its window start), and a parent settles a held
    // value only a lookahead behind it.
    return settled_horizon();
  } else {
    return std::nullopt;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::size_t BinaryCaches<Kind, T, EAGER, ROSI>::held_size() const {
  return (left_.cache.capacity() + right_.cache.capacity()) * sizeof(Step<T>) +
         unsettled_.capacity() * sizeof(Duration);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryCaches<Kind, T, EAGER, ROSI>::reset() {
  for (Side* side : {&left_, &right_}) {
    side->cache.clear();
    side->progress = {};
    side->watermark.reset();
    side->walked = 0;
    side->open = 0;
  }
  unsettled_.clear();
  last_evaluated_.reset();
  walked_.reset();
  walk_cursors_ = true;
}

KORVO_OPERATOR_INSTANCES(template class, BinaryCaches, BinaryKind::And, BinaryKind::Or)

}  // namespace korvo
