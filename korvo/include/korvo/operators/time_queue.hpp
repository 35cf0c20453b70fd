// `TimeQueue`: an ascending, duplicate-free queue of times, for every operator that queues the
// times it still has to output (Eventually, Globally, Until) or remember (eager And and Or).
//
// Times leave only at the front and are mostly added at the back, so the storage is one vector
// with a dead front: leaving moves a head index, and the dead front is dropped once it is at
// least as long as the live part (and not tiny), so every operation is amortised constant time
// but the bisections, and a steady stream allocates nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "korvo/duration.hpp"

namespace korvo {

class TimeQueue {
 public:
  std::size_t size() const { return times_.size() - head_; }
  bool empty() const { return head_ == times_.size(); }
  std::size_t capacity() const { return times_.capacity(); }
  Duration operator[](std::size_t i) const { return times_[head_ + i]; }
  Duration front() const { return times_[head_]; }
  Duration back() const { return times_.back(); }
  std::optional<Duration> front_if_any() const {
    if (empty()) return std::nullopt;
    return front();
  }
  std::span<const Duration> view() const {
    return std::span<const Duration>(times_).subspan(head_);
  }

  // Adds t in order, unless it is queued already: an append when t is later than every queued
  // time, otherwise a bisection. The newest and the oldest time are tested first: a window
  // operator queues each step's time with its shifts by the window's bounds, which often meet
  // the newest time (a bound of 0) or the oldest one still queued (RoSI keeps a window's worth).
  [[gnu::always_inline]] void insert(Duration t) {
    if (empty() || times_.back() < t) {
      push_back(t);
    } else if (times_.back() != t && front() != t) {
      insert_earlier(t);
    }
  }
  [[gnu::always_inline]] bool contains(Duration t) const {
    if (empty() || times_.back() < t) return false;
    return contains_earlier(t);
  }
  // Index of the first time not earlier than t (size() if none).
  std::size_t lower_bound(Duration t) const;

  // Removes the first n times.
  void pop_front(std::size_t n) {
    head_ += n;
    compact();
  }
  // Removes every time at or before t.
  [[gnu::always_inline]] void forget_through(Duration t) {
    if (!empty() && !(t < times_[head_])) forget_some_through(t);
  }
  // Removes every time equal to one of `times` (the order of the rest kept).
  void erase_all_of(const std::vector<Duration>& times);
  void clear() {
    times_.clear();
    head_ = 0;
  }

  friend bool operator==(const TimeQueue& a, const TimeQueue& b);

 private:
  [[gnu::always_inline]] void push_back(Duration t) {
    if (head_ > 0 && head_ == times_.size()) clear();
    times_.push_back(t);
  }
  // The bisecting forms, out of line, for a time not after the newest one.
  void insert_earlier(Duration t);
  bool contains_earlier(Duration t) const;
  // forget_through for a queue whose front goes.
  void forget_some_through(Duration t);
  // Drops the dead front once it outweighs the live part: each time is moved at most once for
  // every time that left before it.
  void compact() {
    if (head_ == times_.size()) {
      clear();
    } else if (head_ >= 32 && head_ >= times_.size() - head_) {
      drop_dead_front();
    }
  }
  void drop_dead_front();

  std::vector<Duration> times_;
  std::size_t head_ = 0;
};

}  // namespace korvo
