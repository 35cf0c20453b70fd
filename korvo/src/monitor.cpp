#include "korvo/monitor.hpp"

#include <algorithm>
#include <memory>

#include "korvo/naive_operators.hpp"
#include "korvo/operator_tree.hpp"
#include "time_order.hpp"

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
template <bool first_of_result>
[[gnu::always_inline]] inline void StlMonitor<T>::run_root(const Step<double>& synced,
                                                           Evaluations<T>& evaluations) {
  scratch_.clear();
  root_->update(synced, scratch_);
  const Step<T>* const first = scratch_.data();
  const Step<T>* const last = first + scratch_.size();
  if (first == last) return;
  if (first + 1 != last) return keep_outputs(evaluations);
  // Outputs before the start time are rare: only the first steps can give them.
  if (!(first->timestamp < *start_time_)) [[likely]] {
    if constexpr (first_of_result) {
      evaluations.add_first_output(*first);
    } else {
      evaluations.add_output(*first);
    }
  }
}

template <class T>
[[gnu::noinline]] void StlMonitor<T>::keep_outputs(Evaluations<T>& evaluations) {
  evaluations.add_outputs_from(scratch_.data(), scratch_.data() + scratch_.size(), *start_time_);
}

template <class T>
[[gnu::noinline]] void StlMonitor<T>::synchronize(const Step<double>& step,
                                                  Evaluations<T>& evaluations) {
  check_time(step.timestamp);
  synchronizer_.evaluate(step);
  if (!start_time_) start_time_ = step.timestamp;
  while (synchronizer_.has_queued()) {
    // Taken off the queue before the root sees it: after a stop inside the tree, the steps
    // behind it are fed first at the next call.
    const Step<double> synced = synchronizer_.front();
    synchronizer_.pop_front();
    // Added before the root runs; a stop inside the tree discards the whole result anyway.
    evaluations.add(synced);
    run_root(synced, evaluations);
  }
}

template <class T>
[[gnu::always_inline]] inline void StlMonitor<T>::feed(const Step<double>& step,
                                                       Evaluations<T>& evaluations) {
  // A signal seen before has fixed the start time already.
  if (synchronizer_.admit_directly(step)) [[likely]] {
    evaluations.add(step);
    run_root(step, evaluations);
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
    result.evaluations.add_first(step);
    run_root<true>(step, result.evaluations);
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
  time_order::sort_stably(steps);
  // The latest step is the one that could be refused: before anything is fed.
  check_time(steps.back().timestamp);
  result.input = steps.back();
  Evaluations<T>& evaluations = result.evaluations;
  // One output per step is the usual count; pages of the room that are never written to are
  // never mapped.
  evaluations.reserve(
      steps.size() + synchronizer_.queued() + synchronizer_.pending_initial_values().size(),
      steps.size());
  // While initial values are pending or steps wait in the queue (after a stop), one step may
  // release several: those evaluations take copies of their steps. From then on each step gives
  // at most one evaluation, which goes over the batch's own storage, where a step that is kept
  // while none before it was dropped is not moved at all.
  std::size_t read = 0;
  for (; read < steps.size() && !synchronizer_.is_steady(); ++read) {
    feed(steps[read], evaluations);
  }
  evaluations.write_over(std::move(steps), read);
  // Written over in place, the batch keeps its size until end_write_over.
  const std::size_t batch_size = evaluations.batch_size();
  for (; read < batch_size; ++read) feed(evaluations.batch_step(read), evaluations);
  evaluations.end_write_over();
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
