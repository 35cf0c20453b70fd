#include "korvo/monitor.hpp"

#include <algorithm>
#include <memory>

#include "korvo/naive_operators.hpp"
#include "korvo/operator_tree.hpp"

namespace korvo {

template <class T>
StlMonitorBuilder<T> StlMonitorBuilder<T>::formula(FormulaPtr formula) && {
  formula_ = std::move(formula);
  return std::move(*this);
}

template <class T>
StlMonitorBuilder<T> StlMonitorBuilder<T>::semantics(Semantics semantics) && {
  semantics_ = semantics;
  return std::move(*this);
}

template <class T>
StlMonitorBuilder<T> StlMonitorBuilder<T>::algorithm(Algorithm algorithm) && {
  algorithm_ = algorithm;
  return std::move(*this);
}

template <class T>
StlMonitorBuilder<T> StlMonitorBuilder<T>::signal_interpolation(
    SignalInterpolation interpolation) && {
  signal_interpolation_ = interpolation;
  return std::move(*this);
}

template <class T>
StlMonitorBuilder<T> StlMonitorBuilder<T>::variables(Variables variables) && {
  variables_ = std::move(variables);
  return std::move(*this);
}

template <class T>
StlMonitorBuilder<T> StlMonitorBuilder<T>::initialize_signal(Name signal, double value) && {
  initial_values_.insert_or_assign(signal, value);
  return std::move(*this);
}

template <class T>
StlMonitorBuilder<T> StlMonitorBuilder<T>::initialize_signals(
    std::span<const std::pair<Name, double>> values) && {
  for (const auto& [signal, value] : values) initial_values_.insert_or_assign(signal, value);
  return std::move(*this);
}

template <class T>
StlMonitorBuilder<T> StlMonitorBuilder<T>::initialize_signals_to_zero() && {
  initialize_to_zero_ = true;
  return std::move(*this);
}

template <class T>
BuildResult<T> StlMonitorBuilder<T>::build() && {
  // Whatever the outcome, the builder is spent.
  StlMonitorBuilder spent = std::move(*this);

  if (!spent.formula_) return BuildError{build_errors::formula_required};
  bool linear = false;
  if (spent.signal_interpolation_ == SignalInterpolation::Linear) {
    if (spent.semantics_ == Semantics::RobustnessInterval) {
      return BuildError{build_errors::linear_robustness_interval};
    }
    if (spent.semantics_ == Semantics::DelayedQuantitative) {
      return BuildError{build_errors::linear_delayed_quantitative};
    }
    if (spent.algorithm_ == Algorithm::Naive) return BuildError{build_errors::linear_naive};
    linear = true;
  } else if (spent.algorithm_ == Algorithm::Naive &&
             spent.semantics_ != Semantics::DelayedQuantitative &&
             spent.semantics_ != Semantics::DelayedQualitative) {
    return BuildError{build_errors::naive_mode};
  }

  OperatorPtr<T> root;
  Algorithm algorithm;
  std::size_t update_stack = 0;
  if (linear || spent.algorithm_ == Algorithm::Incremental) {
    update_stack = monitor::incremental_update_stack(*spent.formula_);
    root = monitor::build_incremental_operator<T>(spent.formula_->clone(), spent.semantics_,
                                                  spent.variables_, linear);
    // Fills the signal sets through which binary operators and Until route steps.
    root->get_signal_identifiers();
    algorithm = Algorithm::Incremental;
  } else {
    update_stack = monitor::naive_update_stack(*spent.formula_);
    root = std::make_unique<StlFormula<T>>(monitor::build_naive_formula(*spent.formula_));
    algorithm = Algorithm::Naive;
  }

  Synchronizer synchronizer(spent.signal_interpolation_);
  std::optional<Duration> start_time;
  const SignalSet signals = spent.formula_->signal_identifiers();
  if (signals.size() >= 2) {
    InitialValues initial_values = spent.initial_values_;
    if (spent.initialize_to_zero_) {
      for (Name signal : signals) initial_values.try_emplace(signal, 0.0);
    }
    for (Name signal : signals) {
      if (!initial_values.contains(signal)) {
        return BuildError{build_errors::initial_values_required};
      }
    }
    synchronizer.set_initial_values(std::move(initial_values));
    start_time = Duration::zero();
  }

  return StlMonitor<T>(std::move(synchronizer), start_time, std::move(root), spent.variables_,
                       algorithm, spent.semantics_, update_stack);
}

template <class T>
StlMonitor<T>::StlMonitor(Synchronizer synchronizer, std::optional<Duration> start_time,
                          OperatorPtr<T> root, Variables variables, Algorithm algorithm,
                          Semantics semantics, std::size_t update_stack)
    : synchronizer_(std::move(synchronizer)),
      start_time_(start_time),
      root_(std::move(root)),
      variables_(std::move(variables)),
      algorithm_(algorithm),
      semantics_(semantics),
      update_stack_(update_stack) {}

template <class T>
void StlMonitor<T>::check_time_exactly(Duration t) {
  const Duration lookahead = root_->get_max_lookahead();
  // Every time before the second of the largest duration less the lookahead fits.
  synchronizer_.admit_directly_below(checked_sub(Duration::open_end(), lookahead)->seconds);
  (void)add(t, lookahead);
}

template <class T>
[[gnu::always_inline]] inline void StlMonitor<T>::run_root(const Step<double>& synced,
                                                           SyncStepResult<T>& result) {
  scratch_.clear();
  root_->update(synced, scratch_);
  const Step<T>* const first = scratch_.data();
  const Step<T>* const last = first + scratch_.size();
  if (first == last) return;
  if (first + 1 != last) return keep_outputs(result);
  // The usual single output goes to the in-place slot of the fresh list. Outputs before the
  // start time are rare: only the first steps can give them.
  if (!(first->timestamp < *start_time_)) [[likely]] {
    result.outputs.emplace_first(*first);
  }
}

template <class T>
[[gnu::noinline]] void StlMonitor<T>::keep_outputs(SyncStepResult<T>& result) {
  const Duration start = *start_time_;
  result.outputs.append_if(
      scratch_.data(), scratch_.data() + scratch_.size(),
      [start](const Step<T>& output) { return !(output.timestamp < start); });
}

template <class T>
[[gnu::noinline]] void StlMonitor<T>::synchronize(
    const Step<double>& step, SmallVector<SyncStepResult<T>, 1>& evaluations) {
  check_time(step.timestamp);
  synchronizer_.evaluate(step);
  if (!start_time_) start_time_ = step.timestamp;
  // The queue now holds every step this call feeds: the step, after any initial values it
  // released.
  evaluations.reserve(evaluations.size() + synchronizer_.queued());
  while (synchronizer_.has_queued()) {
    // Taken off the queue before the root sees it: after a stop inside the tree, the steps
    // behind it are fed first at the next call.
    const Step<double> synced = synchronizer_.front();
    synchronizer_.pop_front();
    // Made before the root runs; a stop inside the tree discards the whole result anyway.
    run_root(synced, evaluations.emplace_back(synced));
  }
}

template <class T>
[[gnu::always_inline]] inline void StlMonitor<T>::feed(
    const Step<double>& step, SmallVector<SyncStepResult<T>, 1>& evaluations) {
  // A signal seen before has fixed the start time already.
  if (synchronizer_.admit_directly(step)) [[likely]] {
    run_root(step, evaluations.emplace_back(step));
  } else {
    synchronize(step, evaluations);
  }
}

template <class T>
[[gnu::always_inline]] inline void StlMonitor<T>::process_into(const Step<double>& step,
                                                               MonitorOutput<T>& result) {
  result.input = step;
  // A fresh result, as both callers usually pass, has nothing to clear.
  if (!result.evaluations.empty()) [[unlikely]] {
    result.evaluations.clear();
  }
  if (synchronizer_.admit_directly(step)) [[likely]] {
    run_root(step, result.evaluations.emplace_first(step));
  } else {
    synchronize(step, result.evaluations);
  }
}

template <class T>
void StlMonitor<T>::check_stack_slowly() const {
  if (!stack_guard::has_room(update_stack_)) stack_guard::exhausted();
}

// The stack is checked before anything changes, the result included.
template <class T>
MonitorOutput<T> StlMonitor<T>::process_step(const Step<double>& step) {
  check_stack();
  MonitorOutput<T> result;
  process_into(step, result);
  return result;
}

template <class T>
void StlMonitor<T>::process_step(const Step<double>& step, MonitorOutput<T>& result) {
  check_stack();
  process_into(step, result);
}

template <class T>
MonitorOutput<T> StlMonitor<T>::update_batch(std::vector<Step<double>> steps) {
  MonitorOutput<T> result;
  if (steps.empty()) return result;
  check_stack();
  const auto earlier = [](const Step<double>& a, const Step<double>& b) {
    return a.timestamp < b.timestamp;
  };
  if (!std::is_sorted(steps.begin(), steps.end(), earlier)) {
    std::stable_sort(steps.begin(), steps.end(), earlier);
  }
  // The latest step is the one that could be refused: before anything is fed.
  check_time(steps.back().timestamp);
  result.evaluations.reserve(steps.size() + synchronizer_.pending_initial_values().size());
  for (const Step<double>& step : steps) feed(step, result.evaluations);
  result.input = steps.back();
  return result;
}

template <class T>
void StlMonitor<T>::reset() {
  check_stack();
  root_->reset();
  synchronizer_.reset();
  start_time_.reset();
  if (!synchronizer_.initial_values().empty()) start_time_ = Duration::zero();
}

template <class T>
void StlMonitor<T>::fmt(std::string& out) const {
  out += "STL Monitor Configuration:\n";
  out += "  Specification: ";
  root_->fmt(out);
  out += "\n  Algorithm: ";
  out += text_form(algorithm_);
  out += "\n  Semantics: ";
  out += text_form(semantics_);
  out += "\n  Signal interpolation: ";
  out += text_form(synchronizer_.interpolation());
  out += "\n  Temporal Depth: ";
  write_debug_duration(out, root_->get_max_lookahead());
  out += '\n';
  if (variables_.is_empty()) return;
  out += "  Variables:\n";
  for (const auto& [name, value] : variables_.iter()) {
    out += "    $";
    out += name.view();
    out += " = ";
    write_plain_number(out, value);
    out += '\n';
  }
}

template <class T>
std::string StlMonitor<T>::to_string() const {
  std::string s;
  fmt(s);
  return s;
}

template class StlMonitorBuilder<bool>;
template class StlMonitorBuilder<double>;
template class StlMonitorBuilder<RobustnessInterval>;
template class StlMonitor<bool>;
template class StlMonitor<double>;
template class StlMonitor<RobustnessInterval>;

}  // namespace korvo
