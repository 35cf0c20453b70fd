#include "korvo/monitor_output.hpp"

#include <algorithm>
#include <cstddef>

namespace korvo {

template <class T>
std::vector<Step<T>> MonitorOutput<T>::verdicts() const {
  const Name signal = input ? input->signal : Name();
  std::size_t count = 0;
  for (const SyncStepResult<T>& result : evaluations) count += result.outputs.size();

  std::vector<Step<T>> all;
  all.reserve(count);
  for (const SyncStepResult<T>& result : evaluations) {
    for (const Step<T>& output : result.outputs) {
      all.push_back(Step<T>{signal, output.value, output.timestamp, Duration::open_end()});
    }
  }
  const auto earlier = [](const Step<T>& a, const Step<T>& b) { return a.timestamp < b.timestamp; };
  // Delayed trees give ascending, once-only outputs: nothing to reorder or merge then.
  if (std::adjacent_find(all.begin(), all.end(), [](const Step<T>& a, const Step<T>& b) {
        return !(a.timestamp < b.timestamp);
      }) == all.end()) {
    return all;
  }
  // Stable, so that among equal timestamps the last one met is the last of its run.
  std::stable_sort(all.begin(), all.end(), earlier);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i + 1 < all.size() && all[i + 1].timestamp == all[i].timestamp) continue;
    all[kept++] = all[i];
  }
  all.resize(kept);
  return all;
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

template struct MonitorOutput<bool>;
template struct MonitorOutput<double>;
template struct MonitorOutput<RobustnessInterval>;
template void write_debug_sync_step_result(std::string&, const SyncStepResult<bool>&);
template void write_debug_sync_step_result(std::string&, const SyncStepResult<double>&);
template void write_debug_sync_step_result(std::string&, const SyncStepResult<RobustnessInterval>&);

}  // namespace korvo
