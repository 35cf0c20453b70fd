// What one call of the monitor returns, and its verdict view.
//
// `MonitorOutput<T>` holds the call's input step (absent only for an empty batch) and one
// `SyncStepResult<T>` per step the synchronizer passed to the root: that step and the outputs
// the root produced for it, in the root's order. Eager and RoSI-mode trees may output a time
// point more than once and out of time order, so the raw outputs are not a verdict list;
// `verdicts()` keeps the latest value per timestamp, in ascending time. A `MonitorOutput` owns
// copies of all its steps and does not refer to the monitor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"
#include "korvo/small_vector.hpp"
#include "korvo/text_forms.hpp"

namespace korvo {

template <class T>
struct SyncStepResult {
  // The step fed to the root: an accepted input step or a released initial value.
  Step<double> sync_step;
  // The root's outputs for it, without those earlier than the monitor's start time; one is
  // kept in place, the usual count.
  SmallVector<Step<T>, 1> outputs{};
};

template <class T>
struct MonitorOutput {
  std::optional<Step<double>> input;
  // One kept in place: a single step usually gives a single result.
  SmallVector<SyncStepResult<T>, 1> evaluations;

  // One step per distinct output timestamp, ascending; for equal timestamps the output met last
  // wins. Each carries the input's signal (the empty name without input).
  std::vector<Step<T>> verdicts() const;

  // Verdict text: one "t=<timestamp>: <value>" line per verdict, separated by line breaks, or
  // "No verdicts available".
  void fmt(std::string& out) const;
  // Structure text: MonitorOutput { input: Some(Step { ... }), evaluations: [SyncStepResult {
  // sync_step: Step { ... }, outputs: [...] }] }.
  void debug_fmt(std::string& out) const;

  std::string to_string() const;
  std::string debug_string() const;
};

// The structure text of one result: SyncStepResult { sync_step: ..., outputs: [...] }.
template <class T>
void write_debug_sync_step_result(std::string& out, const SyncStepResult<T>& result);

extern template struct MonitorOutput<bool>;
extern template struct MonitorOutput<double>;
extern template struct MonitorOutput<RobustnessInterval>;
extern template void write_debug_sync_step_result(std::string&, const SyncStepResult<bool>&);
extern template void write_debug_sync_step_result(std::string&, const SyncStepResult<double>&);
extern template void write_debug_sync_step_result(std::string&,
                                                  const SyncStepResult<RobustnessInterval>&);

}  // namespace korvo
