/*
 * Stores Step values in time order in a power-of-two ring addressed through head_ and mask_.
 * Copying and growth rebuild the contents in order from index 0. insert_before_newest places a
 * step inside the ordered run, trimming the previous step's hold_until and ending the new step's
 * at the next timestamp. update_step only rewrites the values at an existing timestamp.
 */
#include "korvo/ring_buffer.hpp"

#include <algorithm>
#include <bit>

namespace korvo {

template <class T>
RingBuffer<T>::RingBuffer(const RingBuffer& other)
    : capacity_(other.size_ ? std::bit_ceil(other.size_) : 0),
      mask_(capacity_ ? capacity_ - 1 : 0),
      size_(other.size_) {
  // The copy is compacted to the smallest power of two that fits, so 5 steps get capacity 8.
  if (capacity_ != 0) data_ = std::make_unique<Step<T>[]>(capacity_);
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
  // Capacity grows 8, 16, 32, and so on, staying a power of two for mask_.
  const std::size_t new_capacity = capacity_ < 8 ? 8 : capacity_ * 2;
  auto bigger = std::make_unique<Step<T>[]>(new_capacity);
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
  data_ = std::move(bigger);
  capacity_ = new_capacity;
  mask_ = new_capacity - 1;
  head_ = 0;
}

template <class T>
void RingBuffer<T>::insert_before_newest(const Step<T>& step) {
  const std::size_t p = lower_bound(step.timestamp);
  Step<T>& at = (*this)[p];
  // An equal timestamp keeps its hold_until and only takes the new signal and value.
  if (at.timestamp == step.timestamp) {
    at.signal = step.signal;
    at.value = step.value;
    return;
  }
  if (p > 0) {
    Step<T>& before = (*this)[p - 1];
    before.hold_until = std::min(before.hold_until, step.timestamp);
  }
  // at and before are read before grow(), which replaces the storage they point into.
  Step<T> inserted = step;
  inserted.hold_until = at.timestamp;
  // Open a slot at p by shifting the shorter side of the ring.
  if (size_ == capacity_) grow();
  // For example, with size 10 and p 2, two steps move toward the front instead of eight toward the
  // back.
  if (p < size_ - p) {
    head_ = (head_ - 1) & mask_;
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
  // Only an existing exact timestamp is rewritten. An empty buffer, a time past the newest, or no
  // exact match gives false.
  if (size_ == 0 || back().timestamp < step.timestamp) return false;
  const std::size_t p = lower_bound(step.timestamp);
  Step<T>& at = (*this)[p];
  if (at.timestamp != step.timestamp) return false;
  at.signal = step.signal;
  at.value = step.value;
  return true;
}

template class RingBuffer<bool>;
template class RingBuffer<double>;
template class RingBuffer<RobustnessInterval>;

}  // namespace korvo
