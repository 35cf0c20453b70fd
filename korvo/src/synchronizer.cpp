/*
 * Queues incoming double steps in queue_, accepting per signal only timestamps strictly greater
 * than the last accepted one and warning on stderr otherwise. Initial values are queued as
 * time-zero steps ahead of the first step with a non-zero timestamp, except for signals whose own
 * zero-time step came first. last_timestamps_ maps each signal to its last time, and recent_
 * caches pointers into that map's entries, so code that clears the map also calls forget_recent.
 */
#include "korvo/synchronizer.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace korvo {

namespace synchronizer {

void write_dropped_step_warning(std::string& out, Name signal, Duration timestamp, Duration last) {
  out += "Warning: Ignoring step for signal '";
  out += signal.view();
  out += "' at ";
  write_debug_duration(out, timestamp);
  out += ". Timestamp must be strictly increasing (last: ";
  write_debug_duration(out, last);
  out += ").\n";
}

}  // namespace synchronizer

Synchronizer::Synchronizer(SignalInterpolation interpolation) : interpolation_(interpolation) {}

// Moving a map hands over its elements, so the cache stays valid in the new owner and must not
// be used by the old one.
Synchronizer::Synchronizer(Synchronizer&& other) noexcept
    : queue_(std::move(other.queue_)),
      head_(other.head_),
      last_timestamps_(std::move(other.last_timestamps_)),
      initial_values_(std::move(other.initial_values_)),
      pending_initial_values_(std::move(other.pending_initial_values_)),
      interpolation_(other.interpolation_),
      recent_(other.recent_),
      direct_below_seconds_(other.direct_below_seconds_),
      steady_(other.steady_) {
  other.head_ = 0;
  other.queue_.clear();
  other.last_timestamps_.clear();
  other.forget_recent();
  other.settle();
}

Synchronizer& Synchronizer::operator=(Synchronizer&& other) noexcept {
  if (this != &other) {
    queue_ = std::move(other.queue_);
    head_ = other.head_;
    last_timestamps_ = std::move(other.last_timestamps_);
    initial_values_ = std::move(other.initial_values_);
    pending_initial_values_ = std::move(other.pending_initial_values_);
    interpolation_ = other.interpolation_;
    recent_ = other.recent_;
    direct_below_seconds_ = other.direct_below_seconds_;
    steady_ = other.steady_;
    other.head_ = 0;
    other.queue_.clear();
    other.last_timestamps_.clear();
    other.forget_recent();
    other.settle();
  }
  return *this;
}

Duration* Synchronizer::find_last(Name signal) {
  const RecentEntry& entry = recent_[recent_slot(signal)];
  // A hit needs the same name storage, meaning the same data pointer and size, and a non-null
  // pointer. A miss falls back to the map and refills the slot.
  if (entry.data == signal.data() && entry.size == signal.size() && entry.last) return entry.last;
  const auto it = last_timestamps_.find(signal);
  if (it == last_timestamps_.end()) return nullptr;
  remember(signal, &it->second);
  return &it->second;
}

void Synchronizer::remember(Name signal, Duration* last) {
  recent_[recent_slot(signal)] = RecentEntry{signal.data(), signal.size(), last};
}

void Synchronizer::set_initial_values(InitialValues values) {
  initial_values_ = std::move(values);
  pending_initial_values_ = initial_values_;
  settle();
}

void Synchronizer::evaluate(const Step<double>& step) {
  Duration* last = find_last(step.signal);
  // A step not after its signal's last accepted time is dropped before any initial values are
  // released.
  if (last && !(*last < step.timestamp)) {
    std::string line;
    synchronizer::write_dropped_step_warning(line, step.signal, step.timestamp, *last);
    // One write, so the line is not interleaved with other output to the stream.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }

  if (!pending_initial_values_.empty()) {
    // For example, with initial values a and b, a step a at 0 removes a from the pending set. A
    // later step b at 5 first queues b's initial value at zero, then the step itself.
    if (!step.timestamp.is_zero()) {
      for (const auto& [name, value] : pending_initial_values_) {
        last_timestamps_.insert_or_assign(name, Duration::zero());
        queue_.push_back(Step<double>{name, value, Duration::zero(), Duration::open_end()});
      }
      pending_initial_values_.clear();
      // The entry of the step's own signal may have been created just now.
      if (!last) last = find_last(step.signal);
    } else {
      pending_initial_values_.erase(step.signal);
    }
  }

  if (last) {
    *last = step.timestamp;
  } else {
    // A signal's first step creates its map entry and caches a pointer to it.
    remember(step.signal, &last_timestamps_.emplace(step.signal, step.timestamp).first->second);
  }
  queue_.push_back(step);
  steady_ = false;
}

void Synchronizer::reset() {
  // The cached pointers would dangle once the map is cleared.
  forget_recent();
  last_timestamps_.clear();
  queue_.clear();
  head_ = 0;
  // The initial values become pending again, so they are released before the next step with a
  // non-zero timestamp.
  pending_initial_values_ = initial_values_;
  settle();
}

}  // namespace korvo
