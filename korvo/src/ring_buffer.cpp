#include "korvo/ring_buffer.hpp"

#include <algorithm>

namespace korvo {

template <class T>
RingBuffer<T>::RingBuffer(const RingBuffer& other)
    : data_(other.size_ ? std::make_unique<Step<T>[]>(other.size_) : nullptr),
      capacity_(other.size_),
      size_(other.size_) {
  for (std::size_t i = 0; i < size_; ++i) data_[i] = other[i];
}

template <class T>
RingBuffer<T>& RingBuffer<T>::operator=(const RingBuffer& other) {
  if (this != &other) {
    RingBuffer copy(other);
    swap(copy);
  }
  return *this;
}

template <class T>
void RingBuffer<T>::grow() {
  const std::size_t new_capacity = capacity_ < 8 ? 8 : capacity_ * 2;
  auto bigger = std::make_unique<Step<T>[]>(new_capacity);
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
  data_ = std::move(bigger);
  capacity_ = new_capacity;
  head_ = 0;
}

template <class T>
std::size_t RingBuffer<T>::lower_bound(Duration t) const {
  std::size_t lo = 0, hi = size_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if ((*this)[mid].timestamp < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

template <class T>
std::size_t RingBuffer<T>::upper_bound(Duration t) const {
  std::size_t lo = 0, hi = size_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (t < (*this)[mid].timestamp) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

template <class T>
void RingBuffer<T>::insert_step(const Step<T>& step) {
  if (size_ == 0) {
    push_back(step);
    return;
  }
  Step<T>& newest = back();
  if (newest.timestamp < step.timestamp) {
    if (newest.hold_until == Duration::open_end()) newest.hold_until = step.timestamp;
    push_back(step);
    return;
  }
  const std::size_t p = lower_bound(step.timestamp);
  Step<T>& at = (*this)[p];
  if (at.timestamp == step.timestamp) {
    at.signal = step.signal;
    at.value = step.value;
    return;
  }
  if (p > 0) {
    Step<T>& before = (*this)[p - 1];
    before.hold_until = std::min(before.hold_until, step.timestamp);
  }
  Step<T> inserted = step;
  inserted.hold_until = at.timestamp;
  // Open a slot at p by shifting the shorter side of the ring.
  if (size_ == capacity_) grow();
  if (p < size_ - p) {
    head_ = head_ == 0 ? capacity_ - 1 : head_ - 1;
    ++size_;
    for (std::size_t i = 0; i < p; ++i) (*this)[i] = (*this)[i + 1];
  } else {
    ++size_;
    for (std::size_t i = size_ - 1; i > p; --i) (*this)[i] = (*this)[i - 1];
  }
  (*this)[p] = inserted;
}

template <class T>
bool RingBuffer<T>::update_step(const Step<T>& step) {
  if (size_ == 0 || back().timestamp < step.timestamp) return false;
  const std::size_t p = lower_bound(step.timestamp);
  Step<T>& at = (*this)[p];
  if (at.timestamp != step.timestamp) return false;
  at.signal = step.signal;
  at.value = step.value;
  return true;
}

template <class T>
std::optional<Step<T>> RingBuffer<T>::zoh_at(Duration t) const {
  const std::size_t count = upper_bound(t);
  if (count == 0) return std::nullopt;
  const Step<T>& step = (*this)[count - 1];
  if (t < step.hold_until) return step;
  return std::nullopt;
}

template <class T>
void RingBuffer<T>::prune(Duration window) {
  if (size_ == 0) return;
  const Duration cutoff = saturating_sub(back().timestamp, window);
  while (size_ > 1 && front().timestamp < cutoff) pop_front();
}

namespace ring_buffer {

template <class T>
void guarded_prune(RingBuffer<T>& buffer, Duration keep, Duration guard) {
  if (buffer.empty()) return;
  const std::optional<Step<T>> holding = buffer.zoh_at(guard);
  const Duration anchor = holding ? holding->timestamp : guard;
  const Duration distance = saturating_sub(buffer.back().timestamp, anchor);
  buffer.prune(std::max(keep, distance));
}

}  // namespace ring_buffer

template class RingBuffer<bool>;
template class RingBuffer<double>;
template class RingBuffer<RobustnessInterval>;
template void ring_buffer::guarded_prune(RingBuffer<bool>&, Duration, Duration);
template void ring_buffer::guarded_prune(RingBuffer<double>&, Duration, Duration);
template void ring_buffer::guarded_prune(RingBuffer<RobustnessInterval>&, Duration, Duration);

}  // namespace korvo
