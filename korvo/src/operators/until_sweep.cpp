/*
 * Evaluates a bounded until operator over a sliding window of child samples held in two ring
 * buffers. value() keeps a cursor across calls: prime() rebuilds the state at the window start ws,
 * take() appends child times up to last into in_window_, and each call moves times at or before ws
 * out of in_window_ into before_start_. Both queues are two-stack queues whose pop side caches
 * combined summaries, so their totals come without rescanning. SlidingRange keeps a similar split
 * range: a cached suffix part and a running combine of newer points.
 */
#include "korvo/operators/until_sweep.hpp"

#include <algorithm>

namespace korvo {

template <class T>
std::optional<T> UntilSweep<T>::value(Duration t, Duration ws, Duration last, const T& at_t,
                                      const RingBuffer<T>& left, const RingBuffer<T>& right) {
  if (!usable_ || short_windows_) return std::nullopt;
  if (has_nan(at_t)) {
    disable();
    return std::nullopt;
  }
  // The cached state only moves forward. A step back in t, a last older than the times already
  // taken, or a window start past them forces a rebuild.
  if (primed_ && (t < last_t_ || last < through_ || through_ < ws)) clear();
  if (!primed_ && !prime(t, ws, left, right)) return std::nullopt;
  last_t_ = t;
  // Times up to ws leave the window. They go to before_start_ unless the window starts at t
  // itself, and held_ is handed to pass() with them.
  in_window_.drop_through(ws, ws == t ? nullptr : &before_start_, &held_);
  before_start_.drop_through(t, nullptr, nullptr);
  // Child times after through_ and up to last are added first. A failure there yields nullopt.
  if (through_ < last && !take(last, left, right)) return std::nullopt;
  // The candidate ws itself, with the values held there, then the child times after it.
  const Summary first = point(held_);
  const std::optional<Summary> rest = in_window_.total();
  const T from_start = rest ? then(first, *rest).until : first.until;
  const std::optional<Summary> before = before_start_.total();
  const T prefix = before ? Meet<T>::combine(at_t, before->prefix) : at_t;
  // Once fewer than short_window times remain in the two queues, the flag is set and the state
  // cleared. While the flag stays set, later calls return at the first check.
  if (before_start_.size() + in_window_.size() < short_window) {
    short_windows_ = true;
    clear();
  }
  return Meet<T>::combine(prefix, from_start);
}

template <class T>
void UntilSweep<T>::Queue::drop_through(Duration t, Queue* next, Held* held_at) {
  while (true) {
    // When the pop side is empty, there are three cases. If the oldest pushed time is after t,
    // nothing is due. If even the newest is at or before t, all entries go at once without
    // building summaries. Only in the remaining case is the push side flipped.
    if (front_.empty()) {
      if (back_.empty() || t < back_.front().time) return;
      if (!(t < back_.back().time)) {
        for (const Entry& e : back_) pass(e, next, held_at);
        back_.clear();
        return;
      }
      flip();
    }
    // front_.back() is the oldest entry still queued.
    const Entry& e = front_.back();
    if (t < e.time) return;
    pass(e, next, held_at);
    front_.pop_back();
  }
}

template <class T>
void UntilSweep<T>::Queue::flip() {
  // Walks back_ from newest to oldest, so front_.back() becomes the oldest entry. Each entry's
  // summary is then() of itself and every newer entry. For example, back_ times 1, 2, 3 give
  // summaries s3, then(s2,s3) and then(s1,then(s2,s3)).
  for (std::size_t i = back_.size(); i-- > 0;) {
    const Entry& e = back_[i];
    front_.push_back(
        {e.time, e.held, front_.empty() ? e.summary : then(e.summary, front_.back().summary)});
  }
  back_.clear();
}

template <class T>
bool UntilSweep<T>::prime(Duration t, Duration ws, const RingBuffer<T>& left,
                          const RingBuffer<T>& right) {
  clear();
  // l counts the left samples at or before ws. With none, no left value holds at the window start.
  const std::size_t l = left.upper_bound_near_ends(ws);
  if (l == 0) return false;
  const std::size_t r = right.upper_bound_near_ends(ws);
  // A missing right sample leaves a default value with the flag false.
  held_ = {left[l - 1].value, r > 0 ? right[r - 1].value : T{}, r > 0};
  if (!fits(held_)) {
    disable();
    return false;
  }
  if (ws != t) {
    // Left samples after t and up to ws lie before the window start. Each is pushed with its own
    // summary {v, v}.
    for (std::size_t i = left.upper_bound_near_ends(t); i < l; ++i) {
      const T& v = left[i].value;
      if (has_nan(v)) {
        disable();
        return false;
      }
      before_start_.push(left[i].timestamp, {v, T{}, false}, {v, v});
    }
  }
  last_t_ = t;
  through_ = ws;
  primed_ = true;
  return true;
}

template <class T>
bool UntilSweep<T>::take(Duration last, const RingBuffer<T>& left, const RingBuffer<T>& right) {
  // The steps after the times taken are the newest few.
  std::size_t l = left.upper_bound_near_back(through_);
  std::size_t r = right.upper_bound_near_back(through_);
  Duration time;
  // Each child time found after through_ and up to last gets the left and right values held at it.
  while (next_child_time(left, l, right, r, last, time)) {
    if (l == 0) return false;
    const Held h{left[l - 1].value, r > 0 ? right[r - 1].value : T{}, r > 0};
    if (!fits(h)) {
      disable();
      return false;
    }
    in_window_.push(time, h, point(h));
  }
  // through_ records how far child times have been taken, which the rebuild checks in value()
  // compare against.
  through_ = last;
  return true;
}

template <class T, bool LeftOnly>
void SlidingRange<T, LeftOnly>::move(std::size_t lo, std::size_t hi,
                                     const std::vector<Summary>& points) {
  // Points from the old hi_ up to hi are folded into back_, the running combine of [mid_, hi_).
  for (; hi_ < hi; ++hi_) back_ = back_ ? combine(*back_, points[hi_]) : points[hi_];
  if (lo < mid_) {
    lo_ = lo;
    return;
  }
  // The front part is used up: the points pushed since become the front.
  lo_ = lo;
  mid_ = hi_;
  back_.reset();
  if (suffix_.size() < mid_) suffix_.resize(mid_);
  // suffix_[i] holds the combine of points[i] through points[mid_-1]. For example, with lo 6 and
  // mid_ 8, suffix_[7] = p7 and suffix_[6] = combine(p6, p7).
  for (std::size_t i = mid_; i-- > lo_;) {
    suffix_[i] = i + 1 == mid_ ? points[i] : combine(points[i], suffix_[i + 1]);
  }
}

// Explicit instantiations for the three value types, each with and without LeftOnly.
template class SlidingRange<bool>;
template class SlidingRange<double>;
template class SlidingRange<RobustnessInterval>;
template class SlidingRange<bool, true>;
template class SlidingRange<double, true>;
template class SlidingRange<RobustnessInterval, true>;
template class UntilSweep<bool>;
template class UntilSweep<double>;
template class UntilSweep<RobustnessInterval>;

}  // namespace korvo
