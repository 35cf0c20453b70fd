#include "korvo/operators/binary_operators.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace korvo {

namespace {

// The later of two lookaheads, the left child asked first.
template <class T>
Duration later_lookahead(const StlOperator<T>& left, const StlOperator<T>& right) {
  const Duration l = left.get_max_lookahead();
  const Duration r = right.get_max_lookahead();
  return std::max(l, r);
}

// Whether a value is a single point, the robustness itself: an exact interval. Truth values and
// numbers carry no such mark.
template <class T>
bool is_point(const T&) {
  return false;
}
template <>
bool is_point(const RobustnessInterval& v) {
  return is_exact(v);
}

// The earliest cached time whose value is not exact yet.
template <class T>
std::optional<Duration> earliest_open(const RingBuffer<T>& cache) {
  for (const Step<T>& step : cache) {
    if (!is_exact(step.value)) return step.timestamp;
  }
  return std::nullopt;
}

// A side's zero-order-hold value at t: known through its watermark and not expired.
template <class T>
const T* held_value(Duration t, const std::optional<Duration>& watermark, const Step<T>* current) {
  if (!watermark || *watermark < t || current == nullptr || !(t < current->hold_until)) {
    return nullptr;
  }
  return &current->value;
}

}  // namespace

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
BinaryOperator<Kind, T, EAGER, ROSI>::BinaryOperator(OperatorPtr<T> left, OperatorPtr<T> right,
                                                     std::optional<RingBuffer<T>> left_cache,
                                                     std::optional<RingBuffer<T>> right_cache)
    : left_(std::move(left)),
      right_(std::move(right)),
      left_cache_(left_cache ? std::move(*left_cache) : RingBuffer<T>()),
      right_cache_(right_cache ? std::move(*right_cache) : RingBuffer<T>()),
      max_lookahead_(later_lookahead(*left_, *right_)) {}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
BinaryOperator<Kind, T, EAGER, ROSI>::BinaryOperator(const BinaryOperator& other)
    : StlOperator<T>(other),
      left_(other.left_->clone()),
      right_(other.right_->clone()),
      left_cache_(other.left_cache_),
      right_cache_(other.right_cache_),
      unsettled_(other.unsettled_),
      left_signals_(other.left_signals_),
      right_signals_(other.right_signals_),
      max_lookahead_(other.max_lookahead_),
      last_evaluated_(other.last_evaluated_),
      left_latest_(other.left_latest_),
      right_latest_(other.right_latest_),
      left_watermark_(other.left_watermark_),
      right_watermark_(other.right_watermark_) {}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
OperatorPtr<T> BinaryOperator<Kind, T, EAGER, ROSI>::clone() const {
  return std::make_unique<BinaryOperator>(*this);
}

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
  SignalSet all = left_signals_;
  all.insert_all(right_signals_);
  return all;
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
T BinaryOperator<Kind, T, EAGER, ROSI>::combine(const T& left, const T& right) {
  if constexpr (Kind == BinaryKind::And) {
    return Semantics::and_(left, right);
  } else {
    return Semantics::or_(left, right);
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
T BinaryOperator<Kind, T, EAGER, ROSI>::short_circuit_value() {
  if constexpr (Kind == BinaryKind::And) {
    return Semantics::eventually_identity();
  } else {
    return Semantics::globally_identity();
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
bool BinaryOperator<Kind, T, EAGER, ROSI>::is_short_circuit(const T& value) {
  if constexpr (Kind == BinaryKind::And) {
    return Semantics::is_eventually_identity(value);
  } else {
    return Semantics::is_globally_identity(value);
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::update_side(
    const Step<double>& in, StlOperator<T>& child, const SignalSet& signals, Output& scratch,
    std::optional<Duration>& latest, std::optional<Duration>& watermark, RingBuffer<T>& cache) {
  scratch.clear();
  if (signals.empty() || signals.contains(in.signal)) child.update(in, scratch);
  if (!scratch.empty()) {
    const Duration last = scratch.back().timestamp;
    latest = latest ? std::max(*latest, last) : last;
  }
  // A child that reports known_through has output everything through that time: its horizon
  // is the watermark, below its latest output when an eager child ran ahead, above it when its
  // outputs lag behind its inputs (a RoSI Until's window start, an eager operator waiting for
  // its next output). Asked even when the child was not updated, as the horizon may move.
  const std::optional<Duration> known = child.known_through();
  watermark = latest && known ? known : latest;
  for (const Step<T>& step : scratch) {
    if constexpr (ROSI) {
      // A RoSI child narrows earlier times until they are final, and a cached step is the
      // zero-order-hold value of later, still evaluated times: a narrower value for a cached
      // time always replaces it, whatever `last_evaluated_` is. Only new times are bounded.
      if (cache.update_step(step)) continue;
      if (!last_evaluated_ || *last_evaluated_ <= step.timestamp) cache.insert_step(step);
    } else {
      if (last_evaluated_ && step.timestamp <= *last_evaluated_) continue;
      if (!cache.update_step(step)) cache.insert_step(step);
    }
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> BinaryOperator<Kind, T, EAGER, ROSI>::settled_horizon() const {
  if (!left_watermark_ || !right_watermark_) return std::nullopt;
  return std::min(*left_watermark_, *right_watermark_);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::evaluate(Output& out) const {
  const std::optional<Duration> settled = settled_horizon();
  // The walk ends at the first time beyond `limit`.
  Duration limit;
  if constexpr (EAGER) {
    if (!left_watermark_ && !right_watermark_) return;
    limit = std::max(left_watermark_.value_or(Duration::zero()),
                     right_watermark_.value_or(Duration::zero()));
  } else {
    if (!settled) return;
    limit = *settled;
  }

  const RingBuffer<T>& lc = left_cache_;
  const RingBuffer<T>& rc = right_cache_;
  std::size_t li = 0;
  std::size_t ri = 0;
  if constexpr (!ROSI) {
    // Start after the last evaluated time, holding the steps in force there.
    if (last_evaluated_) {
      li = lc.upper_bound(*last_evaluated_);
      ri = rc.upper_bound(*last_evaluated_);
    }
  }
  const Step<T>* left_current = li > 0 ? &lc[li - 1] : nullptr;
  const Step<T>* right_current = ri > 0 ? &rc[ri - 1] : nullptr;

  Duration left_lookahead;
  Duration right_lookahead;
  if constexpr (ROSI) {
    left_lookahead = left_->get_max_lookahead();
    right_lookahead = right_->get_max_lookahead();
  }

  auto emit = [&](const T& value, Duration t) {
    if constexpr (EAGER) {
      // Times already output ahead of the settled horizon are not output again.
      if (std::binary_search(unsettled_.begin(), unsettled_.end(), t)) return;
    }
    out.push_back(output_step(value, t));
  };

  while (true) {
    const bool left_next = li < lc.size();
    const bool right_next = ri < rc.size();
    if (!left_next && !right_next) break;
    Duration t;
    if (!right_next) {
      t = lc[li].timestamp;
    } else if (!left_next) {
      t = rc[ri].timestamp;
    } else {
      t = std::min(lc[li].timestamp, rc[ri].timestamp);
    }
    if (limit < t) break;
    if (left_next && lc[li].timestamp == t) left_current = &lc[li++];
    if (right_next && rc[ri].timestamp == t) right_current = &rc[ri++];

    if constexpr (ROSI) {
      // A child value is final at t once its output is known t + lookahead; until then it
      // could still move anywhere, so the undecided value stands in for it.
      // A value that is not exact may belong to a child whose outputs run ahead of its own
      // inputs; it stands for nothing settled until the child narrows it to one point.
      // An exact value output for t itself is the robustness at t, whatever the watermark.
      const T undecided = Semantics::undecided();
      auto side = [&](const std::optional<Duration>& watermark, Duration lookahead,
                      const Step<T>* current) -> const T* {
        const bool beyond = *watermark < t + lookahead;
        const T* v = held_value(t, watermark, current);
        if (v != nullptr && current->timestamp == t && is_point(*v)) return v;
        if (beyond) return &undecided;
        return v == nullptr || is_exact(*v) ? v : &undecided;
      };
      const T* lv = side(left_watermark_, left_lookahead, left_current);
      const T* rv = side(right_watermark_, right_lookahead, right_current);
      if (lv != nullptr && rv != nullptr) emit(combine(*lv, *rv), t);
    } else {
      const T* lv = held_value(t, left_watermark_, left_current);
      const T* rv = held_value(t, right_watermark_, right_current);
      if (lv != nullptr && rv != nullptr) {
        emit(combine(*lv, *rv), t);
        continue;
      }
      if constexpr (EAGER) {
        const T* one = lv != nullptr ? lv : rv;
        if (one == nullptr) continue;
        // Up to the settled horizon a missing side has no value for good.
        if (settled && t <= *settled) continue;
        if (!is_short_circuit(*one)) break;
        emit(short_circuit_value(), t);
      }
    }
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::prune() {
  const Duration horizon = settled_horizon().value_or(Duration::zero());
  Duration guard = saturating_sub(horizon, max_lookahead_);
  if constexpr (ROSI) {
    // A value that is not exact stays cached until the child narrows it.
    for (const RingBuffer<T>* cache : {&left_cache_, &right_cache_}) {
      if (const std::optional<Duration> open = earliest_open(*cache))
        guard = std::min(guard, *open);
    }
  }
  ring_buffer::guarded_prune(left_cache_, max_lookahead_, guard);
  ring_buffer::guarded_prune(right_cache_, max_lookahead_, guard);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::update(const Step<double>& in, Output& out) {
  update_side(in, *left_, left_signals_, left_scratch_, left_latest_, left_watermark_, left_cache_);
  update_side(in, *right_, right_signals_, right_scratch_, right_latest_, right_watermark_,
              right_cache_);

  const std::size_t first = out.size();
  evaluate(out);

  prune();

  if constexpr (EAGER) {
    binary_operators::settle_eager_watermark<T>(
        std::span<const Step<T>>(out.data() + first, out.size() - first), settled_horizon(),
        last_evaluated_, unsettled_);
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
  left_cache_.clear();
  right_cache_.clear();
  unsettled_.clear();
  last_evaluated_.reset();
  left_latest_.reset();
  right_latest_.reset();
  left_watermark_.reset();
  right_watermark_.reset();
  left_->reset();
  right_->reset();
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> BinaryOperator<Kind, T, EAGER, ROSI>::known_through() const {
  if constexpr (EAGER) {
    return settled_horizon().value_or(Duration::zero());
  } else {
    return std::nullopt;
  }
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::size_t BinaryOperator<Kind, T, EAGER, ROSI>::total_size() const {
  return sizeof(*this) +
         (left_cache_.capacity() + right_cache_.capacity() + left_scratch_.capacity() +
          right_scratch_.capacity()) *
             sizeof(Step<T>) +
         unsettled_.capacity() * sizeof(Duration) +
         (left_signals_.capacity() + right_signals_.capacity()) * sizeof(Name) +
         left_->total_size() + right_->total_size();
}

namespace binary_operators {

template <class T>
void settle_eager_watermark(std::span<const Step<T>> outputs,
                            std::optional<Duration> settled_horizon,
                            std::optional<Duration>& last_evaluated,
                            std::vector<Duration>& unsettled) {
  if (settled_horizon) {
    for (std::size_t i = outputs.size(); i-- > 0;) {
      if (outputs[i].timestamp <= *settled_horizon) {
        last_evaluated = outputs[i].timestamp;
        break;
      }
    }
  }
  for (const Step<T>& step : outputs) {
    if (!settled_horizon || *settled_horizon < step.timestamp) {
      // Kept ascending so that the filter can bisect: when one child stalls, the queue grows
      // with every early verdict of the other.
      const auto at = std::upper_bound(unsettled.begin(), unsettled.end(), step.timestamp);
      if (at == unsettled.begin() || *(at - 1) != step.timestamp)
        unsettled.insert(at, step.timestamp);
    }
  }
  if (last_evaluated) {
    unsettled.erase(unsettled.begin(),
                    std::upper_bound(unsettled.begin(), unsettled.end(), *last_evaluated));
  }
}

template void settle_eager_watermark(std::span<const Step<bool>>, std::optional<Duration>,
                                     std::optional<Duration>&, std::vector<Duration>&);
template void settle_eager_watermark(std::span<const Step<double>>, std::optional<Duration>,
                                     std::optional<Duration>&, std::vector<Duration>&);
template void settle_eager_watermark(std::span<const Step<RobustnessInterval>>,
                                     std::optional<Duration>, std::optional<Duration>&,
                                     std::vector<Duration>&);

}  // namespace binary_operators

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
