// The monitor's gatekeeper for input steps.
//
// Every input step passes through `Synchronizer::evaluate` before the operator tree sees it.
// A step whose timestamp is not strictly later than its signal's previous one is dropped with
// one warning line on standard error. Configured initial values are released once, in name
// order, as steps at time 0 just before the first step with a non-zero timestamp; a sample at
// time 0 takes the place of its own signal's initial value. Accepted and released steps wait
// in a queue that the monitor drains after each call. Steps of different signals are neither
// reordered nor interpolated: the interpolation is only stored, for the configuration text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/monitor_options.hpp"
#include "korvo/ring_buffer.hpp"

namespace korvo {

// Initial signal values, ordered by the names' bytes.
using InitialValues = std::map<Name, double>;

class Synchronizer {
 public:
  // An empty queue, an empty timestamp table and no initial values.
  explicit Synchronizer(SignalInterpolation interpolation);
  Synchronizer(Synchronizer&& other) noexcept;
  Synchronizer& operator=(Synchronizer&& other) noexcept;
  Synchronizer(const Synchronizer&) = delete;
  Synchronizer& operator=(const Synchronizer&) = delete;
  ~Synchronizer() = default;

  // Replaces the initial values; all of them become pending.
  void set_initial_values(InitialValues values);

  // Drops the step with the warning line, or queues it after any initial values it releases.
  void evaluate(const Step<double>& step);
  // The steady case, tried before `evaluate`: with the queue empty and no initial value pending,
  // a later step of a signal found in the recent-name cache, before the second set by
  // `admit_directly_below`, is recorded and true returned, and the caller feeds it to the root
  // itself with no trip through the queue. False changes nothing; the step then goes through
  // `evaluate`, which also fills the cache.
  bool admit_directly(const Step<double>& step) {
    if (!steady_) return false;
    const RecentEntry& entry = recent_[recent_slot(step.signal)];
    // A name's storage is never null, so a matching entry has been filled.
    if (entry.data != step.signal.data() || entry.size != step.signal.size()) return false;
    // (A copy: the store below could alias the step for all the compiler knows.)
    const Duration t = step.timestamp;
    if (!(*entry.last < t) || t.seconds >= direct_below_seconds_) return false;
    *entry.last = t;
    return true;
  }
  // Nothing queued and no initial value pending: from now on, until a reset, `evaluate` queues
  // at most the step it is given.
  bool is_steady() const { return steady_; }
  // Steps from this second on are left to `evaluate` (the monitor checks their times first);
  // zero, the start, sends every step there.
  void admit_directly_below(std::uint64_t seconds) { direct_below_seconds_ = seconds; }
  std::uint64_t direct_below_seconds() const { return direct_below_seconds_; }

  // The queue, oldest first. The monitor takes steps from the front until it is empty; the
  // storage is kept, so a steady stream allocates nothing. The vector is cleared when its last
  // step is taken, so it is empty exactly when nothing is queued.
  bool has_queued() const { return !queue_.empty(); }
  std::size_t queued() const { return queue_.size() - head_; }
  const Step<double>& front() const { return queue_[head_]; }
  void pop_front() {
    if (++head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
      settle();
    }
  }

  // Forgets every signal's last timestamp and the queue; the initial values become pending
  // again.
  void reset();

  SignalInterpolation interpolation() const { return interpolation_; }
  const InitialValues& initial_values() const { return initial_values_; }
  const InitialValues& pending_initial_values() const { return pending_initial_values_; }

 private:
  // A direct-mapped cache in front of `last_timestamps_`, keyed by the address of the name's
  // storage: one thread interns a text once, so a stream's names hit it with two compares and
  // no hashing. Same address and size means same text; a content-equal name with other storage
  // only misses. The map's elements never move, so the cached pointers stay valid until reset.
  // Padded to a power of two, so that a slot's entry is found with a shift.
  struct alignas(32) RecentEntry {
    const char* data = nullptr;
    std::size_t size = 0;
    Duration* last = nullptr;
  };
  static constexpr std::size_t recent_slots = 8;  // the hash's top 3 bits
  // The interner packs texts byte after byte, so neighbouring names differ only in the low
  // bits of their addresses: a multiplicative hash spreads them over the slots.
  static std::size_t recent_slot(Name signal) {
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(signal.data());
    return static_cast<std::size_t>((address * 0x9e3779b97f4a7c15ull) >> 61);
  }
  // The stored timestamp of the signal, or null.
  Duration* find_last(Name signal);
  void remember(Name signal, Duration* last);
  void forget_recent() { recent_ = {}; }
  void settle() { steady_ = pending_initial_values_.empty() && queue_.empty(); }

  std::vector<Step<double>> queue_;
  std::size_t head_ = 0;
  std::unordered_map<Name, Duration, NameHash, NameEqual> last_timestamps_;
  InitialValues initial_values_;
  InitialValues pending_initial_values_;
  SignalInterpolation interpolation_;
  std::array<RecentEntry, recent_slots> recent_;
  std::uint64_t direct_below_seconds_ = 0;
  // Nothing queued and no initial value pending, kept up to date by every change of either.
  bool steady_ = true;
};

namespace synchronizer {
// The warning line for a dropped step, line break included.
void write_dropped_step_warning(std::string& out, Name signal, Duration timestamp, Duration last);
}  // namespace synchronizer

}  // namespace korvo
