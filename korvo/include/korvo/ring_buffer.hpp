// The timestamp-ordered history of steps that operators keep of their children.
//
// `RingBuffer<T>` is an unbounded,
// strictly timestamp-ordered double-ended queue of steps over one contiguous, growable ring:
// appends and front removals are O(1) and the binary searches (`insert_step`, `update_step`,
// `zoh_at`) run over the logical sequence across the wrap-around. `insert_step` keeps each
// step's `hold_until` equal to the next step's timestamp so `zoh_at` can answer which value
// holds at a time under zero-order hold.
#pragma once

#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvo/duration.hpp"
#include "korvo/robustness.hpp"
#include "korvo/step.hpp"

namespace korvo {

template <class T>
class RingBuffer {
 public:
  using value_type = Step<T>;

  RingBuffer() = default;
  // The copy holds the same steps in order, in the least capacity that holds them.
  RingBuffer(const RingBuffer& other);
  RingBuffer& operator=(const RingBuffer& other);
  RingBuffer(RingBuffer&& other) noexcept { swap(other); }
  RingBuffer& operator=(RingBuffer&& other) noexcept {
    RingBuffer moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~RingBuffer() = default;

  // Stores a step, keeping the order; a step at a stored timestamp replaces that step's signal
  // and value (update_step); see the .cpp for the hold_until bookkeeping. Appending after the
  // newest step, the common case, is inline.
  void insert_step(const Step<T>& step) {
    if (size_ != 0) {
      Step<T>& newest = back();
      if (!(newest.timestamp < step.timestamp)) return insert_before_newest(step);
      if (newest.hold_until == Duration::open_end()) newest.hold_until = step.timestamp;
    }
    push_back(step);
  }
  // Replaces signal and value of the stored step with exactly this timestamp; false if none.
  bool update_step(const Step<T>& step);
  // The step whose value holds at `t`: the latest one at or before t, if t is before its
  // hold_until.
  std::optional<Step<T>> zoh_at(Duration t) const {
    const std::size_t count = upper_bound(t);
    if (count == 0) return std::nullopt;
    const Step<T>& step = (*this)[count - 1];
    if (t < step.hold_until) return step;
    return std::nullopt;
  }
  // Drops front steps strictly earlier than (newest timestamp - window), clamped at zero.
  void prune(Duration window) {
    if (size_ == 0) return;
    const Duration cutoff = saturating_sub(back().timestamp, window);
    while (size_ > 1 && front().timestamp < cutoff) pop_front();
  }

  // Raw deque access for operators that manage the history themselves.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  // The accessors are forced inline: operators index their caches many times per sample.
  [[gnu::always_inline]] Step<T>& operator[](std::size_t i) { return data_.get()[physical(i)]; }
  [[gnu::always_inline]] const Step<T>& operator[](std::size_t i) const {
    return data_.get()[physical(i)];
  }
  [[gnu::always_inline]] Step<T>& front() { return (*this)[0]; }
  [[gnu::always_inline]] const Step<T>& front() const { return (*this)[0]; }
  [[gnu::always_inline]] Step<T>& back() { return (*this)[size_ - 1]; }
  [[gnu::always_inline]] const Step<T>& back() const { return (*this)[size_ - 1]; }
  [[gnu::always_inline]] void push_back(const Step<T>& step) {
    if (size_ == capacity_) grow();
    data_[physical(size_)] = step;
    ++size_;
  }
  [[gnu::always_inline]] void pop_front() {
    head_ = physical(1);
    --size_;
  }
  void pop_back() { --size_; }
  // Removes every step; the storage is kept.
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  // Index of the first step whose timestamp is not earlier than t (size() if none).
  std::size_t lower_bound(Duration t) const { return lower_bound(t, 0); }
  // The same for a time expected among the first few steps (a window start that pruning keeps
  // near the front): a few linear probes before the bisection.
  std::size_t lower_bound_near_front(Duration t) const {
    const std::size_t probes = size_ < 4 ? size_ : 4;
    for (std::size_t i = 0; i < probes; ++i) {
      if (!((*this)[i].timestamp < t)) return i;
    }
    return lower_bound(t, probes);
  }
  // lower_bound over the steps from index `lo` on.
  std::size_t lower_bound(Duration t, std::size_t lo) const {
    std::size_t hi = size_;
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
  // Index of the first step whose timestamp is later than t (size() if none).
  std::size_t upper_bound(Duration t) const { return upper_bound(t, 0, size_); }
  // The same for a time expected among the oldest few steps, or the newest few: a few linear
  // probes from that end before the search from the nearer end.
  [[gnu::always_inline]] std::size_t upper_bound_near_front(Duration t) const {
    const std::size_t probes = size_ < 4 ? size_ : 4;
    for (std::size_t i = 0; i < probes; ++i) {
      if (t < (*this)[i].timestamp) return i;
    }
    return probes == size_ ? size_ : upper_bound_near_ends(t);
  }
  [[gnu::always_inline]] std::size_t upper_bound_near_back(Duration t) const {
    const std::size_t probes = size_ < 4 ? size_ : 4;
    for (std::size_t i = size_; i > size_ - probes; --i) {
      if (!(t < (*this)[i - 1].timestamp)) return i;
    }
    return probes == size_ ? 0 : upper_bound_near_ends(t);
  }
  // The same for a time expected near one end, among the newest steps or the oldest ones a
  // window keeps: galloping from the nearer end costs the log of the distance to it.
  std::size_t upper_bound_near_ends(Duration t) const {
    if (size_ < 8) return upper_bound(t);
    const std::size_t half = size_ / 2;
    std::size_t lo = 0;
    std::size_t hi = size_;
    std::size_t gap = 1;
    if (t < (*this)[half].timestamp) {
      // The answer lies in [lo, half]; every step before lo is at or before t.
      while (true) {
        const std::size_t probe = lo + gap - 1;
        if (probe >= half) {
          hi = half;
          break;
        }
        if (t < (*this)[probe].timestamp) {
          hi = probe;
          break;
        }
        lo = probe + 1;
        gap *= 2;
      }
    } else {
      // The answer lies in [half + 1, hi]; every step from hi on is later than t.
      while (true) {
        if (hi - (half + 1) < gap) {
          lo = half + 1;
          break;
        }
        const std::size_t probe = hi - gap;
        if (!(t < (*this)[probe].timestamp)) {
          lo = probe + 1;
          break;
        }
        hi = probe;
        gap *= 2;
      }
    }
    return upper_bound(t, lo, hi);
  }
  // upper_bound over the steps in [lo, hi), the answer known to lie in [lo, hi].
  std::size_t upper_bound(Duration t, std::size_t lo, std::size_t hi) const {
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

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Step<T>;
    using difference_type = std::ptrdiff_t;
    using Owner = std::conditional_t<Const, const RingBuffer, RingBuffer>;
    using reference = std::conditional_t<Const, const Step<T>&, Step<T>&>;
    using pointer = std::conditional_t<Const, const Step<T>*, Step<T>*>;

    Iterator() = default;
    Iterator(Owner* owner, std::size_t index) : owner_(owner), index_(index) {}
    reference operator*() const { return (*owner_)[index_]; }
    pointer operator->() const { return &(*owner_)[index_]; }
    reference operator[](difference_type n) const { return (*owner_)[index_ + n]; }
    Iterator& operator++() { return ++index_, *this; }
    Iterator operator++(int) { return Iterator(owner_, index_++); }
    Iterator& operator--() { return --index_, *this; }
    Iterator operator--(int) { return Iterator(owner_, index_--); }
    Iterator& operator+=(difference_type n) { return index_ += n, *this; }
    Iterator& operator-=(difference_type n) { return index_ -= n, *this; }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(Iterator a, Iterator b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(Iterator a, Iterator b) { return a.index_ == b.index_; }
    friend auto operator<=>(Iterator a, Iterator b) { return a.index_ <=> b.index_; }

   private:
    Owner* owner_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  // The capacity is a power of two, so that a position wraps with a mask.
  [[gnu::always_inline]] std::size_t physical(std::size_t i) const { return (head_ + i) & mask_; }
  void grow();
  // insert_step for a step not later than the newest one.
  void insert_before_newest(const Step<T>& step);
  void swap(RingBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(mask_, other.mask_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  std::unique_ptr<Step<T>[]> data_;
  std::size_t capacity_ = 0;
  // capacity_ - 1 (0 while nothing is allocated).
  std::size_t mask_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The cache interface binary and temporal operators use.
template <class B, class T>
concept RingBufferTrait = requires(B b, const B cb, const Step<T>& s, Duration d) {
  b.insert_step(s);
  { cb.zoh_at(d) } -> std::same_as<std::optional<Step<T>>>;
  b.prune(d);
};

namespace ring_buffer {
// Prunes like `prune(keep)` but never drops the step that holds at `guard`: removes the front
// steps earlier than both the newest timestamp minus `keep` and the anchor (the timestamp of the
// step holding at `guard`, or `guard` itself when none holds there), always keeping the newest.
// Works from the front, so an update that prunes nothing costs a comparison or two.
template <class T>
[[gnu::always_inline]] inline void guarded_prune(RingBuffer<T>& buffer, Duration keep,
                                                 Duration guard) {
  if (buffer.size() < 2) return;
  const Step<T>* front = &buffer.front();
  // When the next step lies after the guard, the front is the last step at or before it: the
  // anchor is its own timestamp if it holds there, else the guard.
  auto anchors = [guard](const Step<T>& step, const Step<T>& next) __attribute__((always_inline)) {
    return guard < next.timestamp && (guard < step.hold_until || !(step.timestamp < guard));
  };
  // The usual answer, before the cutoff is worked out: the front is the anchor.
  if (anchors(*front, buffer[1])) return;
  const Duration cutoff = saturating_sub(buffer.back().timestamp, keep);
  while (buffer.size() > 1) {
    const Step<T>& next = buffer[1];
    if (!(front->timestamp < cutoff) || anchors(*front, next)) return;
    buffer.pop_front();
    front = &next;
  }
}
}  // namespace ring_buffer

extern template class RingBuffer<bool>;
extern template class RingBuffer<double>;
extern template class RingBuffer<RobustnessInterval>;

}  // namespace korvo
