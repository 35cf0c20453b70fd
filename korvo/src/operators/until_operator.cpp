#include "korvo/operators/until_operator.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "korvo/formula_text.hpp"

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
T held_value(const Step<T>& step, Duration t, std::optional<Duration> known, Reach reach,
             Duration watermark) {
  if (t <= step.timestamp || (known && t <= *known)) return step.value;
  return widen(step.value, t, reach, watermark);
}

}  // namespace

// What one evaluation walk hands to the epilogue.
template <class T, bool EAGER, bool ROSI>
struct Until<T, EAGER, ROSI>::Walk {
  // Queue entries that leave the queue (outputs that are final, and times given up), in walk
  // order; the first `prefix` of them are the queue's first entries.
  std::size_t prefix = 0;
  std::optional<Duration> last_evaluated;
};

template <class T, bool EAGER, bool ROSI>
Until<T, EAGER, ROSI>::Until(TimeInterval interval, OperatorPtr<T> left, OperatorPtr<T> right)
    : StlOperator<T>(EAGER || ROSI),
      children_(std::move(left), std::move(right)),
      max_lookahead_(interval.end + children_.max_lookahead()),
      interval_(interval) {}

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
      last_evaluated_(other.last_evaluated_) {}

template <class T, bool EAGER, bool ROSI>
OperatorPtr<T> Until<T, EAGER, ROSI>::clone() const {
  return std::make_unique<Until>(*this);
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::fmt(std::string& out) const {
  formula_text::write_until(out, children_.left.op(), interval_, children_.right.op());
}

template <class T, bool EAGER, bool ROSI>
SignalSet Until<T, EAGER, ROSI>::get_signal_identifiers() {
  return children_.get_signal_identifiers();
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::buffer(const Output& steps, RingBuffer<T>& cache,
                                   std::optional<Duration>& max_seen) {
  for (const Step<T>& step : steps) {
    times_.push_back(step.timestamp);
    if (pins_robustness(step.value)) raise(max_seen, step.timestamp);
    const bool late = !cache.empty() && step.timestamp < cache.back().timestamp;
    cache.insert_step(step);
    if (late) late_times_.push_back(step.timestamp);
  }
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::queue_times() {
  std::sort(times_.begin(), times_.end());
  times_.erase(std::unique(times_.begin(), times_.end()), times_.end());
  const std::optional<Duration> lower_watermark = earlier(left_watermark_, right_watermark_);
  for (const Duration ts : times_) {
    const bool late = std::find(late_times_.begin(), late_times_.end(), ts) != late_times_.end();
    auto consider = [&](Duration c) {
      if (first_ts_ && c < *first_ts_) return;
      const bool after_last = !last_evaluated_ || *last_evaluated_ < c;
      if constexpr (ROSI) {
        // A final interval stays final: a late output reopens only times still open.
        if (!after_last) return;
      } else if (late && (!lower_watermark || *lower_watermark < c + interval_.end)) {
        // A late output reopens times whose windows reach beyond the lower watermark.
        eval_queue_.insert(c);
        return;
      }
      if (after_last) eval_queue_.insert(c);
    };
    consider(ts);
    if (const std::optional<Duration> c = checked_sub(ts, interval_.start)) consider(*c);
    if (const std::optional<Duration> c = checked_sub(ts, interval_.end)) consider(*c);
  }
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::walk(Duration now, Walk& result, Output& out) {
  using Semantics = RobustnessSemantics<T>;
  const T undecided = Semantics::undecided();
  const Duration lw = *left_watermark_;
  const Duration rw = *right_watermark_;
  const Duration m = std::min(lw, rw);

  // RoSI: horizons up to which each child's data counts as final, and the children's reach.
  std::optional<Duration> left_known;
  std::optional<Duration> right_known;
  Reach left_reach;
  Reach right_reach;
  if constexpr (ROSI) {
    left_reach = children_.left.op().reach();
    right_reach = children_.right.op().reach();
    // A child's data counts as final through its latest exact output, and also wherever its
    // inputs are known a whole lookahead (and reach) further and every cached value before is
    // exact: there every change point has been output, and a held exact value is the
    // robustness itself even between sparse exact outputs.
    auto settled = [](Duration watermark, std::optional<Duration> max_seen, Duration lookahead,
                      Reach reach, const RingBuffer<T>& cache) -> std::optional<Duration> {
      const Duration span = std::max({lookahead, reach.first, reach.second});
      std::optional<Duration> by_horizon = checked_sub(watermark, span);
      for (const Step<T>& step : cache) {
        if (!by_horizon || *by_horizon < step.timestamp) break;
        if (!is_exact(step.value)) {
          by_horizon = checked_sub(step.timestamp, Duration::from_nanos(1));
          break;
        }
      }
      // A child without lookahead outputs its change points in order, so its latest exact
      // output settles everything before it. One with lookahead may still reveal a change
      // point before an exact output (an Until's exact value at t, while its right child's
      // change point t' < t comes later): only the horizon counts there.
      if (!span.is_zero()) return by_horizon;
      const std::optional<Duration> by_exact = earlier(watermark, max_seen);
      if (!by_horizon) return by_exact;
      return by_exact ? std::max(*by_exact, *by_horizon) : by_horizon;
    };
    left_known = settled(lw, left_max_seen_, children_.left.lookahead(), left_reach, left_cache_);
    right_known =
        settled(rw, right_max_seen_, children_.right.lookahead(), right_reach, right_cache_);
  }
  auto within = [](Duration t, const std::optional<Duration>& horizon) {
    return horizon && t <= *horizon;
  };

  const RingBuffer<T>& lc = left_cache_;
  const RingBuffer<T>& rc = right_cache_;
  bool all_final = true;
  bool prefix_open = true;
  auto leave_queue = [&](Duration t) {
    removals_.push_back(t);
    if (prefix_open) ++result.prefix;
  };

  for (std::size_t q = 0; q < eval_queue_.size(); ++q) {
    const Duration t = eval_queue_[q];
    const Duration ws = t + interval_.start;
    const Duration we = t + interval_.end;
    const Duration ce = std::min(we, now);

    if constexpr (!EAGER && !ROSI) {
      if (lw < we || rw < we) break;
    }
    if (lw < t) break;
    const std::size_t after_t = lc.upper_bound(t);
    if (after_t == 0) {
      // The left child's first output lies after t and everything through lw is final: no
      // value at t will ever exist. Give the time up so later ones are evaluated.
      leave_queue(t);
      continue;
    }
    const Step<T>& held = lc[after_t - 1];
    if (!(t < held.hold_until)) break;

    T phi0 = held.value;
    bool exact = true;
    if constexpr (ROSI) {
      phi0 = held_value(held, t, left_known, left_reach, lw);
      exact = is_exact(phi0);
    }

    // Candidate iterators: the first steps after ws in each cache.
    std::size_t li = lc.upper_bound(ws);
    std::size_t ri = rc.upper_bound(ws);
    // The left prefix folds the steps in (t, t'], starting after t.
    std::size_t lp = after_t;
    // The right step at or before the current candidate: steps [0, rp) are at or before it.
    std::size_t rp = ri;
    T prefix = phi0;
    std::optional<T> acc;
    std::optional<Duration> falsified_at;
    if constexpr (EAGER) {
      if (is_bottom(phi0)) falsified_at = t;
    }
    // Eager: a candidate whose value the data do not decide yet (left beyond lw, right not
    // false) keeps a later falsification from deciding the time.
    bool open_candidate = false;
    bool decided = false;
    // RoSI: the prefix at the last candidate not beyond max(ws, right_known).
    T raise_prefix = phi0;
    const Duration raise_limit = std::max(ws, right_known.value_or(Duration::zero()));

    // The candidates: ws, then every cached timestamp in (ws, ce], ascending, each once.
    if (ce < ws) break;
    Duration candidate = ws;
    while (true) {
      // Left prefix through the candidate.
      for (; lp < lc.size() && lc[lp].timestamp <= candidate; ++lp) {
        prefix = Meet<T>::combine(prefix, lc[lp].value);
        if constexpr (ROSI) exact = exact && is_exact(lc[lp].value);
        if constexpr (EAGER) {
          if (!falsified_at && is_bottom(prefix)) falsified_at = lc[lp].timestamp;
        }
      }
      // Right value at the candidate.
      while (rp < rc.size() && rc[rp].timestamp <= candidate) ++rp;
      const Step<T>* right_step = rp > 0 ? &rc[rp - 1] : nullptr;
      const bool available =
          right_step != nullptr && candidate <= rw && candidate < right_step->hold_until;

      T left_part;
      T right_part;
      // RoSI: a candidate before the right child's first value, where that child is already
      // final, never gets one: the missing value is left out (the candidate is its left part),
      // as a missing number is in the NaN-ignoring minimum, instead of staying open for good
      // and holding back the finality of every later time.
      bool no_right_value = false;
      if constexpr (ROSI) {
        left_part = within(candidate, left_known) ? prefix : Meet<T>::combine(prefix, undecided);
        no_right_value = right_step == nullptr && within(candidate, right_known);
        right_part = available ? held_value(*right_step, candidate, right_known, right_reach, rw)
                               : undecided;
        if (!no_right_value) exact = exact && is_exact(right_part);
        if (candidate <= raise_limit) raise_prefix = prefix;
      } else {
        left_part = candidate <= lw ? prefix : undecided;
        right_part = available ? right_step->value : undecided;
      }
      const T value = no_right_value ? left_part : Meet<T>::combine(left_part, right_part);

      if constexpr (EAGER) {
        if (falsified_at && t <= m && !open_candidate &&
            !(ws <= *falsified_at && rw < *falsified_at)) {
          out.push_back(output_step(
              acc ? Join<T>::combine(*acc, Join<T>::identity()) : Join<T>::identity(), t));
          decided = true;
          break;
        }
        if (lw < candidate && !(available && is_bottom(right_step->value))) {
          open_candidate = true;
        }
      }
      acc = acc ? Join<T>::combine(*acc, value) : value;

      const bool left_next = li < lc.size() && lc[li].timestamp <= ce;
      const bool right_next = ri < rc.size() && rc[ri].timestamp <= ce;
      if (!left_next && !right_next) break;
      if (!right_next) {
        candidate = lc[li].timestamp;
      } else if (!left_next) {
        candidate = rc[ri].timestamp;
      } else {
        candidate = std::min(lc[li].timestamp, rc[ri].timestamp);
      }
      if (li < lc.size() && lc[li].timestamp == candidate) ++li;
      if (ri < rc.size() && rc[ri].timestamp == candidate) ++ri;
    }

    if (decided) {
      leave_queue(t);
      result.last_evaluated = t;
      continue;
    }
    // The first candidate, ws, is always taken, so acc holds a value here.
    const T acc_value = *acc;
    if constexpr (ROSI) {
      const bool is_final = all_final && exact && within(we, left_known) && within(we, right_known);
      if (is_final) {
        out.push_back(output_step(acc_value, t));
        leave_queue(t);
        result.last_evaluated = t;
      } else {
        all_final = false;
        prefix_open = false;
        T value = acc_value;
        if (rw < we + right_reach.second) {
          value = Join<T>::combine(value, Meet<T>::combine(raise_prefix, undecided));
        }
        out.push_back(output_step(value, t));
      }
    } else if constexpr (EAGER) {
      const bool complete = we <= lw && we <= rw;
      if (!complete && !is_top(acc_value)) break;
      out.push_back(output_step(acc_value, t));
      leave_queue(t);
      result.last_evaluated = t;
    } else {
      out.push_back(output_step(acc_value, t));
      leave_queue(t);
      result.last_evaluated = t;
    }
  }
}

template <class T, bool EAGER, bool ROSI>
void Until<T, EAGER, ROSI>::update(const Step<double>& in, Output& out) {
  const typename TwoChildren<T>::Route route = children_.route(in.signal);
  children_.left.run(in, route.left);
  children_.right.run(in, route.right);
  const Output& left_outputs = children_.left.outputs();
  const Output& right_outputs = children_.right.outputs();
  left_progress_.note(left_outputs);
  right_progress_.note(right_outputs);
  left_watermark_ = left_progress_.watermark(children_.left.known_through());
  right_watermark_ = right_progress_.watermark(children_.right.known_through());

  times_.clear();
  late_times_.clear();
  buffer(right_outputs, right_cache_, right_max_seen_);
  buffer(left_outputs, left_cache_, left_max_seen_);
  // No time before the left child's earliest output can ever be evaluated. The left child
  // alone sets the bound: when the right child starts first, its times wait in the queue (and
  // leave it at the first walk if they lie before the left child's data).
  for (const Step<T>& step : left_outputs) {
    first_ts_ = first_ts_ ? std::min(*first_ts_, step.timestamp) : step.timestamp;
  }
  queue_times();

  if (left_cache_.empty() || right_cache_.empty()) return;

  removals_.clear();
  Walk result;
  walk(in.timestamp, result, out);

  if (result.last_evaluated) last_evaluated_ = result.last_evaluated;
  const Duration evaluated = last_evaluated_.value_or(Duration::zero());
  const Duration guard = eval_queue_.empty() ? evaluated : std::min(evaluated, eval_queue_.front());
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
  children_.reset();
}

template <class T, bool EAGER, bool ROSI>
std::optional<Duration> Until<T, EAGER, ROSI>::known_through() const {
  if constexpr (EAGER) {
    const Duration base = last_evaluated_.value_or(Duration::zero());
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
  return sizeof(*this) + (left_cache_.capacity() + right_cache_.capacity()) * sizeof(Step<T>) +
         (eval_queue_.capacity() + times_.capacity() + late_times_.capacity() +
          removals_.capacity()) *
             sizeof(Duration) +
         children_.held_size();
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
