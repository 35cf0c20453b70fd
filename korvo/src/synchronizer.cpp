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

void Synchronizer::set_initial_values(InitialValues values) {
  initial_values_ = std::move(values);
  pending_initial_values_ = initial_values_;
}

void Synchronizer::evaluate(const Step<double>& step) {
  auto last = last_timestamps_.find(step.signal);
  if (last != last_timestamps_.end() && !(last->second < step.timestamp)) {
    std::string line;
    synchronizer::write_dropped_step_warning(line, step.signal, step.timestamp, last->second);
    // One write, so the line is not interleaved with other output to the stream.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }

  if (!pending_initial_values_.empty()) {
    if (!step.timestamp.is_zero()) {
      for (const auto& [name, value] : pending_initial_values_) {
        last_timestamps_.insert_or_assign(name, Duration::zero());
        queue_.push_back(Step<double>{name, value, Duration::zero(), Duration::open_end()});
      }
      pending_initial_values_.clear();
      // The entry of the step's own signal may have been created just now.
      last = last_timestamps_.find(step.signal);
    } else {
      pending_initial_values_.erase(step.signal);
    }
  }

  if (last != last_timestamps_.end()) {
    last->second = step.timestamp;
  } else {
    last_timestamps_.emplace(step.signal, step.timestamp);
  }
  queue_.push_back(step);
}

void Synchronizer::reset() {
  last_timestamps_.clear();
  queue_.clear();
  head_ = 0;
  pending_initial_values_ = initial_values_;
}

}  // namespace korvo
