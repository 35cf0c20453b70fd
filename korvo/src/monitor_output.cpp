#include "korvo/monitor_output.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "korvo/large_pages.hpp"
#include "korvo/stop.hpp"

namespace korvo {

template <class T>
Evaluations<T>::Evaluations(const Evaluations& other)
    : copied_steps_(other.copied_steps_),
      batch_(other.batch_ != nullptr ? std::make_unique<BatchSteps>(*other.batch_) : nullptr),
      output_ends_(other.output_ends_),
      outputs_(other.outputs_) {}

template <class T>
Evaluations<T>& Evaluations<T>::operator=(const Evaluations& other) {
  if (this != &other) *this = Evaluations(other);
  return *this;
}

template <class T>
void Evaluations<T>::add_outputs_from(const Step<T>* first, const Step<T>* last, Duration start) {
  const std::size_t wanted = outputs_.size() + static_cast<std::size_t>(last - first);
  if (wanted > outputs_.capacity()) grow_outputs(wanted);
  for (; first != last; ++first) {
    if (!(first->timestamp < start))
      outputs_.emplace_back(OutputPoint<T>{first->timestamp, first->value});
  }
  set_newest_end();
}

template <class T>
void Evaluations<T>::reserve(std::size_t evaluations, std::size_t outputs) {
  output_ends_.reserve(evaluations);
  outputs_.reserve(outputs);
  // A batch's room is mostly written in one pass, fresh.
  prefer_large_pages(output_ends_.data(), output_ends_.capacity() * sizeof(std::uint32_t));
  prefer_large_pages(outputs_.data(), outputs_.capacity() * sizeof(OutputPoint<T>));
}

template <class T>
void Evaluations<T>::grow_outputs(std::size_t wanted) {
  // At least doubling, so that many evaluations with many outputs each (RoSI refining its
  // windows) cost amortised constant time per output. A batch has room for all its evaluations
  // from the start: the rest of it is expected to give as many outputs per evaluation as it has
  // so far, and an eighth more, so that a steady stream of outputs moves them about once.
  std::size_t room = std::max(wanted, 2 * outputs_.capacity());
  const std::size_t evaluations = output_ends_.size();
  const std::size_t expected = output_ends_.capacity();
  if (evaluations > 0 && expected > evaluations) {
    const double per_evaluation = static_cast<double>(wanted) / static_cast<double>(evaluations);
    room = std::max(
        room, static_cast<std::size_t>(per_evaluation * 1.125 * static_cast<double>(expected)));
  }
  outputs_.reserve(room);
  prefer_large_pages(outputs_.data(), outputs_.capacity() * sizeof(OutputPoint<T>));
}

template <class T>
void Evaluations<T>::clear() {
  copied_steps_.clear();
  // Without a batch, add copies its steps again.
  batch_.reset();
  output_ends_.clear();
  outputs_.clear();
}

template <class T>
void Evaluations<T>::write_over(std::vector<Step<double>>&& steps, std::size_t first_unread) {
  batch_ = std::make_unique<BatchSteps>(BatchSteps{std::move(steps), first_unread, first_unread});
}

template <class T>
void Evaluations<T>::too_many_outputs() {
  stop("more than 4294967295 outputs for one result");
}

namespace {

// The times met so far, for the walk below; seeded, as every hash set is here.
struct TimeHash {
  std::uint64_t seed = new_hash_seed();
  std::size_t operator()(Duration t) const {
    char bytes[12];
    std::memcpy(bytes, &t.seconds, 8);
    std::memcpy(bytes + 8, &t.nanoseconds, 4);
    return hash_bytes(std::string_view(bytes, sizeof bytes), seed);
  }
};

}  // namespace

template <class T>
VerdictPoints<T>::VerdictPoints(std::span<const OutputPoint<T>> outputs) : points_(outputs) {
  const auto not_earlier = [](const OutputPoint<T>& a, const OutputPoint<T>& b) {
    return !(a.timestamp < b.timestamp);
  };
  // Delayed trees give ascending, once-only outputs: nothing to reorder or merge then.
  if (std::adjacent_find(outputs.begin(), outputs.end(), not_earlier) == outputs.end()) return;
  if (!keep_newest_by_walk(outputs)) keep_newest_by_sort(outputs);
  points_ = sorted_;
}

template <class T>
bool VerdictPoints<T>::keep_newest_by_walk(std::span<const OutputPoint<T>> outputs) {
  // Walked from the newest output back, the first met of each time is its verdict. RoSI refines
  // each time many times over, so that few times are met; when many are, sorting costs less.
  const std::size_t most_met = outputs.size() / 4 + 16;
  std::unordered_set<Duration, TimeHash> met;
  for (auto output = outputs.rbegin(); output != outputs.rend(); ++output) {
    if (!met.insert(output->timestamp).second) continue;
    if (met.size() > most_met) {
      sorted_.clear();
      return false;
    }
    sorted_.push_back(*output);
  }
  std::sort(sorted_.begin(), sorted_.end(), [](const OutputPoint<T>& a, const OutputPoint<T>& b) {
    return a.timestamp < b.timestamp;
  });
  return true;
}

template <class T>
void VerdictPoints<T>::keep_newest_by_sort(std::span<const OutputPoint<T>> outputs) {
  sorted_.assign(outputs.begin(), outputs.end());
  // Stable, so that among equal timestamps the last one met is the last of its run.
  std::stable_sort(
      sorted_.begin(), sorted_.end(),
      [](const OutputPoint<T>& a, const OutputPoint<T>& b) { return a.timestamp < b.timestamp; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sorted_.size(); ++i) {
    if (i + 1 < sorted_.size() && sorted_[i + 1].timestamp == sorted_[i].timestamp) continue;
    sorted_[kept++] = sorted_[i];
  }
  sorted_.resize(kept);
}

template <class T>
std::vector<Step<T>> MonitorOutput<T>::verdicts() const {
  const Name signal = input ? input->signal : Name();
  const VerdictPoints<T> verdicts = verdict_points();
  std::vector<Step<T>> steps;
  steps.reserve(verdicts.points().size());
  for (const OutputPoint<T>& point : verdicts.points()) {
    steps.push_back(Step<T>{signal, point.value, point.timestamp, Duration::open_end()});
  }
  return steps;
}

template <class T>
void MonitorOutput<T>::fmt(std::string& out) const {
  const std::vector<Step<T>> list = verdicts();
  if (list.empty()) {
    out += "No verdicts available";
    return;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += '\n';
    out += "t=";
    write_debug_duration(out, list[i].timestamp);
    out += ": ";
    write_debug_value(out, list[i].value);
  }
}

template <class T>
void write_debug_sync_step_result(std::string& out, const SyncStepResult<T>& result) {
  out += "SyncStepResult { sync_step: ";
  write_debug_step(out, result.sync_step);
  out += ", outputs: [";
  for (std::size_t i = 0; i < result.outputs.size(); ++i) {
    if (i > 0) out += ", ";
    write_debug_step(out, result.outputs[i]);
  }
  out += "] }";
}

template <class T>
void MonitorOutput<T>::debug_fmt(std::string& out) const {
  out += "MonitorOutput { input: ";
  if (input) {
    out += "Some(";
    write_debug_step(out, *input);
    out += ')';
  } else {
    out += "None";
  }
  out += ", evaluations: [";
  for (std::size_t i = 0; i < evaluations.size(); ++i) {
    if (i > 0) out += ", ";
    write_debug_sync_step_result(out, evaluations[i]);
  }
  out += "] }";
}

template <class T>
std::string MonitorOutput<T>::to_string() const {
  std::string s;
  fmt(s);
  return s;
}

template <class T>
std::string MonitorOutput<T>::debug_string() const {
  std::string s;
  debug_fmt(s);
  return s;
}

template class Evaluations<bool>;
template class Evaluations<double>;
template class Evaluations<RobustnessInterval>;
template class VerdictPoints<bool>;
template class VerdictPoints<double>;
template class VerdictPoints<RobustnessInterval>;
template struct MonitorOutput<bool>;
template struct MonitorOutput<double>;
template struct MonitorOutput<RobustnessInterval>;
template void write_debug_sync_step_result(std::string&, const SyncStepResult<bool>&);
template void write_debug_sync_step_result(std::string&, const SyncStepResult<double>&);
template void write_debug_sync_step_result(std::string&, const SyncStepResult<RobustnessInterval>&);

}  // namespace korvo
