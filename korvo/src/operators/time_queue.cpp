#include "korvo/operators/time_queue.hpp"

#include <algorithm>
#include <iterator>

namespace korvo {

std::size_t TimeQueue::lower_bound(Duration t) const {
  const auto live = times_.begin() + static_cast<std::ptrdiff_t>(head_);
  return static_cast<std::size_t>(std::lower_bound(live, times_.end(), t) - live);
}

void TimeQueue::insert_earlier(Duration t) {
  // A window operator's earlier times (a step's time less the window's end) land among the
  // oldest queued ones: look there first, and open the gap on the side with fewer times to move
  // (into the dead front when there is one).
  const std::size_t n = size();
  std::size_t i = 0;
  while (i < 4 && i < n && times_[head_ + i] < t) ++i;
  if (i == 4) i = lower_bound(t);
  const auto at = times_.begin() + static_cast<std::ptrdiff_t>(head_ + i);
  if (*at == t) return;
  if (head_ > 0 && i < n - i) {
    const auto live = times_.begin() + static_cast<std::ptrdiff_t>(head_);
    std::move(live, at, live - 1);
    --head_;
    times_[head_ + i] = t;
  } else {
    times_.insert(at, t);
  }
}

bool TimeQueue::contains_earlier(Duration t) const {
  return std::binary_search(times_.begin() + static_cast<std::ptrdiff_t>(head_), times_.end(), t);
}

void TimeQueue::forget_some_through(Duration t) {
  const auto live = times_.begin() + static_cast<std::ptrdiff_t>(head_);
  pop_front(static_cast<std::size_t>(std::upper_bound(live, times_.end(), t) - live));
}

void TimeQueue::erase_all_of(const std::vector<Duration>& times) {
  if (times.empty()) return;
  const auto live = times_.begin() + static_cast<std::ptrdiff_t>(head_);
  times_.erase(std::remove_if(live, times_.end(),
                              [&](Duration t) {
                                return std::find(times.begin(), times.end(), t) != times.end();
                              }),
               times_.end());
  compact();
}

void TimeQueue::drop_dead_front() {
  times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

bool operator==(const TimeQueue& a, const TimeQueue& b) {
  return std::equal(a.times_.begin() + static_cast<std::ptrdiff_t>(a.head_), a.times_.end(),
                    b.times_.begin() + static_cast<std::ptrdiff_t>(b.head_), b.times_.end());
}

}  // namespace korvo
