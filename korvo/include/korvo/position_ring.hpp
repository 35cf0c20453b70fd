// A growable circular buffer whose entries keep the position they were pushed at.
//
// Positions count every entry ever pushed since the last `clear`, so a position taken once
// stays valid until its entry leaves at the front: two rings can refer into each other by
// position while both slide forward. Capacity is a power of two and only grows, so a stream
// that stays within its window allocates nothing once warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvo {

template <class E>
class PositionRing {
 public:
  using Position = std::uint64_t;

  PositionRing() = default;
  PositionRing(const PositionRing&) = default;
  PositionRing& operator=(const PositionRing&) = default;
  // A moved-from ring is empty, with no storage.
  PositionRing(PositionRing&& other) noexcept { *this = std::move(other); }
  PositionRing& operator=(PositionRing&& other) noexcept {
    if (this == &other) return *this;
    entries_ = std::move(other.entries_);
    capacity_ = std::exchange(other.capacity_, 0);
    mask_ = std::exchange(other.mask_, 0);
    head_ = std::exchange(other.head_, 0);
    tail_ = std::exchange(other.tail_, 0);
    other.entries_.clear();
    return *this;
  }

  // Positions of the first entry and one past the last.
  Position begin() const { return head_; }
  Position end() const { return tail_; }
  bool empty() const { return head_ == tail_; }
  std::size_t size() const { return static_cast<std::size_t>(tail_ - head_); }
  std::size_t capacity() const { return capacity_; }

  // The entry at a position in [begin(), end()).
  E& operator[](Position p) { return entries_[p & mask_]; }
  const E& operator[](Position p) const { return entries_[p & mask_]; }
  E& back() { return (*this)[tail_ - 1]; }
  const E& back() const { return (*this)[tail_ - 1]; }

  // The storage and range as a value, for a loop that writes elsewhere meanwhile (those stores
  // could alias the ring's own fields); valid until the ring grows.
  struct Span {
    E* entries;
    Position mask;
    Position begin;
    Position end;
    E& operator[](Position p) const { return entries[p & mask]; }
  };
  Span span() { return {entries_.data(), mask_, head_, tail_}; }
  // Takes back the range a Span loop moved; it must fit the capacity.
  void assign_range(Position begin, Position end) {
    head_ = begin;
    tail_ = end;
  }
  // Grows the capacity to at least n entries.
  void reserve(std::size_t n) {
    while (capacity_ < n) grow();
  }

  // Inlined even into large callers: the roads push on every sample.
  [[gnu::always_inline]] void push_back(const E& entry) {
    if (size() == capacity_) [[unlikely]]
      grow();
    entries_[tail_ & mask_] = entry;
    ++tail_;
  }
  // Appends an entry left as it was in the storage, for the caller to fill in.
  [[gnu::always_inline]] E& push_slot() {
    if (size() == capacity_) [[unlikely]]
      grow();
    return entries_[tail_++ & mask_];
  }
  // Removes the entries before position p (begin() <= p <= end()).
  void pop_front_to(Position p) { head_ = p; }
  // Empties the ring and restarts the positions at 0; the capacity stays.
  void clear() { head_ = tail_ = 0; }

 private:
  [[gnu::noinline]] void grow() {
    std::vector<E> grown(entries_.empty() ? 8 : 2 * entries_.size());
    const Position mask = grown.size() - 1;
    for (Position p = head_; p != tail_; ++p) grown[p & mask] = std::move((*this)[p]);
    entries_ = std::move(grown);
    mask_ = mask;
    capacity_ = entries_.size();
  }

  std::vector<E> entries_;
  // entries_.size(), kept apart: the pushes read it.
  std::size_t capacity_ = 0;
  Position mask_ = 0;
  Position head_ = 0;
  Position tail_ = 0;
};

}  // namespace korvo
