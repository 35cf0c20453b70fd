// The running monitor and its builder.
//
// `StlMonitorBuilder<T>` collects a formula, the three options, a shared `Variables` handle
// and initial signal values; `build` checks the combination in a fixed order (returning one of
// the five texts in `build_errors`), translates the formula into an incremental operator tree
// or a naive evaluator, and sets up the synchronizer. `StlMonitor<T>` owns the synchronizer
// and the root operator and turns each input step, or a batch of them, into a
// `MonitorOutput<T>`.
//
// T is the output value type (bool, double or RobustnessInterval); the semantics selects only
// the operators' evaluation mode, and any pairing of the two is accepted. The per-sample path
// allocates nothing in steady state except the result it hands back.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/formula_definition.hpp"
#include "korvo/interner.hpp"
#include "korvo/monitor_options.hpp"
#include "korvo/monitor_output.hpp"
#include "korvo/operator.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"
#include "korvo/stack_guard.hpp"
#include "korvo/synchronizer.hpp"
#include "korvo/variables.hpp"

namespace korvo {

// The only errors of `StlMonitorBuilder::build`, in the order the checks run.
namespace build_errors {
inline constexpr std::string_view formula_required = "Formula definition is required";
inline constexpr std::string_view linear_robustness_interval =
    "Linear signal interpolation is not supported for RobustnessInterval. Use a qualitative "
    "semantics for linear interpolation or ZeroOrderHold otherwise";
inline constexpr std::string_view linear_delayed_quantitative =
    "Linear signal interpolation is not supported for DelayedQuantitative. Use a qualitative "
    "semantics for linear interpolation or ZeroOrderHold otherwise.";
inline constexpr std::string_view linear_naive =
    "Linear signal interpolation is not supported by the Naive algorithm.";
inline constexpr std::string_view naive_mode =
    "Naive algorithm does not support RoSI/Eager evaluation";
inline constexpr std::string_view initial_values_required =
    "Every signal of a formula over more than one signal must be given an initial value: use "
    "initialize_signal, initialize_signals, or initialize_signals_to_zero.";
}  // namespace build_errors

// A rejected build; `message` is one of the texts in `build_errors`.
struct BuildError {
  std::string_view message;
};

template <class T>
class StlMonitor;

template <class T>
using BuildResult = std::variant<StlMonitor<T>, BuildError>;

// Every setter consumes the builder and returns it: builder().formula(f).semantics(s).build().
template <class T>
class StlMonitorBuilder {
 public:
  // No formula, a new empty variable map, no initial values, DelayedQuantitative, Incremental,
  // ZeroOrderHold, no zero fill.
  StlMonitorBuilder() = default;

  // Replaces the formula.
  StlMonitorBuilder formula(FormulaPtr formula) &&;
  StlMonitorBuilder semantics(Semantics semantics) &&;
  StlMonitorBuilder algorithm(Algorithm algorithm) &&;
  StlMonitorBuilder signal_interpolation(SignalInterpolation interpolation) &&;
  // Shares the caller's map (not a copy of it).
  StlMonitorBuilder variables(Variables variables) &&;
  // Overwrites a value already stored for the name.
  StlMonitorBuilder initialize_signal(Name signal, double value) &&;
  // In list order, so a later pair for a name overwrites an earlier one.
  StlMonitorBuilder initialize_signals(std::span<const std::pair<Name, double>> values) &&;
  // Every signal of the formula without an initial value starts at 0.0.
  StlMonitorBuilder initialize_signals_to_zero() &&;

  // The monitor, or the first applicable error. Building the operator tree may stop (a lookahead
  // sum beyond the largest duration; a variable predicate under the naive algorithm); the tree
  // is built before the initial values are checked. A formula deeper than the thread's stack
  // can hold throws StackExhausted (stack_guard.hpp).
  BuildResult<T> build() &&;

 private:
  FormulaPtr formula_;
  Variables variables_;
  InitialValues initial_values_;
  Semantics semantics_ = Semantics::DelayedQuantitative;
  Algorithm algorithm_ = Algorithm::Incremental;
  SignalInterpolation signal_interpolation_ = SignalInterpolation::ZeroOrderHold;
  bool initialize_to_zero_ = false;
};

template <class T>
class StlMonitor {
 public:
  static StlMonitorBuilder<T> builder() { return StlMonitorBuilder<T>(); }

  StlMonitor(StlMonitor&&) noexcept = default;
  StlMonitor& operator=(StlMonitor&&) noexcept = default;
  StlMonitor(const StlMonitor&) = delete;
  StlMonitor& operator=(const StlMonitor&) = delete;
  ~StlMonitor() = default;

  // Feeds one input step. The result's input is a copy of `step`, also when the synchronizer
  // drops it. Where the calling thread's stack has less room than `update_stack()` (and the
  // guard's reserve), the call throws StackExhausted before anything changes; so do
  // update_batch and reset. A step whose time plus the tree's lookahead lies beyond the largest
  // duration is refused with the stop "overflow when adding durations" before anything
  // changes, so the monitor goes on as if it had never been given. A stop inside an operator
  // ends the call without a result; the steps still queued are fed first at the next call.
  MonitorOutput<T> process_step(const Step<double>& step);
  // The same, written over `result` (for a caller that owns the result's storage already);
  // after a stop, `result` holds part of a result and is only fit to be written over again.
  void process_step(const Step<double>& step, MonitorOutput<T>& result);
  // Feeds the steps in timestamp order (a stable sort: equal timestamps keep their order). The
  // result's input is the last step of that order; an empty batch gives no input, no
  // evaluations and changes nothing. The result keeps the batch's storage for its synchronised
  // steps. A batch with a step that process_step would refuse feeds
  // nothing and stops the same way.
  MonitorOutput<T> update_batch(std::vector<Step<double>> steps);
  // Back to the just-built state; the tree's configuration, the options, the initial values and
  // the variable map with its current entries stay.
  void reset();

  // Configuration text: specification, algorithm, semantics, interpolation, temporal depth and
  // the variable lines; always ends with a line break.
  void fmt(std::string& out) const;
  std::string to_string() const;

  // The operator tree (or naive root): its printed form is the monitor's specification, its
  // lookahead the temporal depth.
  StlOperator<T>& root() { return *root_; }
  const StlOperator<T>& root() const { return *root_; }
  const Variables& variables() const { return variables_; }
  Algorithm algorithm() const { return algorithm_; }
  Semantics semantics() const { return semantics_; }
  SignalInterpolation signal_interpolation() const { return synchronizer_.interpolation(); }
  // Outputs earlier than this are dropped; absent until the first step of a monitor without
  // initial values.
  std::optional<Duration> start_time() const { return start_time_; }
  const Synchronizer& synchronizer() const { return synchronizer_; }
  // The stack an update or reset of the tree takes at most below the monitor's own frames.
  std::size_t update_stack() const { return update_stack_; }

 private:
  friend class StlMonitorBuilder<T>;

  StlMonitor(Synchronizer synchronizer, std::optional<Duration> start_time, OperatorPtr<T> root,
             Variables variables, Algorithm algorithm, Semantics semantics,
             std::size_t update_stack);

  // Throws StackExhausted unless the stack holds an update of the tree from here. The usual case
  // is one comparison; the doubtful ones are decided out of line.
  [[gnu::always_inline]] void check_stack() const {
    if (!stack_guard::certainly_has_room(update_stack_)) [[unlikely]] check_stack_slowly();
  }
  [[gnu::noinline]] void check_stack_slowly() const;

  // Steps 1 to 3 of process_step: appends one evaluation per step fed to the root.
  void feed(const Step<double>& step, Evaluations<T>& evaluations);
  // The way for any step but a later one of a known signal: through the synchronizer's checks
  // and queue, fixing the start time if it is still open.
  [[gnu::noinline]] void synchronize(const Step<double>& step, Evaluations<T>& evaluations);
  // Feeds one synchronised step to the root and adds the outputs kept to its evaluation, the
  // newest; `first` when that evaluation was the result's first and has no outputs yet.
  template <bool first = false>
  [[gnu::always_inline]] void run_root(const Step<double>& synced, Evaluations<T>& evaluations);
  // Adds the root's outputs to the newest evaluation, without those before the start time.
  [[gnu::noinline]] void keep_outputs(Evaluations<T>& evaluations);
  // The body of both process_step forms.
  void process_into(const Step<double>& step, MonitorOutput<T>& result);
  // Stops when t plus the tree's lookahead does not fit a duration. The synchronizer admits
  // directly only steps before the last second at which a time can fit (none until the
  // lookahead is first asked, at the first step: the naive tree adds it up at every call, and
  // stops there when it does not fit); the others, and batches, are checked here exactly.
  [[gnu::always_inline]] void check_time(Duration t) {
    if (t.seconds >= synchronizer_.direct_below_seconds()) [[unlikely]] {
      check_time_exactly(t);
    }
  }
  [[gnu::noinline]] void check_time_exactly(Duration t);

  Synchronizer synchronizer_;
  std::optional<Duration> start_time_;
  OperatorPtr<T> root_;
  Variables variables_;
  Algorithm algorithm_;
  Semantics semantics_;
  std::size_t update_stack_;
  // The root's outputs for one step, reused.
  std::vector<Step<T>> scratch_;
};

extern template class StlMonitorBuilder<bool>;
extern template class StlMonitorBuilder<double>;
extern template class StlMonitorBuilder<RobustnessInterval>;
extern template class StlMonitor<bool>;
extern template class StlMonitor<double>;
extern template class StlMonitor<RobustnessInterval>;

}  // namespace korvo
