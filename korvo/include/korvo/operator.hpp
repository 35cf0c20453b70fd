// The interface every evaluation node implements, from an atomic predicate to the naive root.
//
// A parent owns its children as `std::unique_ptr<StlOperator<T>>` and drives them only through
// this interface; all nodes of one tree share the output value type T (bool, double or
// RobustnessInterval). The operations are listed in their canonical order.
//
// The walks over a subtree that do not run per sample (clone, fmt, get_signal_identifiers,
// total_size) check the thread's stack at every level and throw StackExhausted where it cannot
// hold the depth (stack_guard.hpp); update, reset, reach and known_through are not checked,
// their caller checks once that the stack holds the whole tree (StlMonitor). Destruction is
// iterative (teardown.hpp): every operator with children destroys them through
// `dismantle_children`.
//
// `update` appends the outputs that became known through one input step to a caller-owned
// vector, so a parent keeps one scratch vector per child and no update allocates in steady
// state. Every output step has signal "output" and the open end as `hold_until`.
//
// And, Or, Eventually, Globally and Until are templates over <T, EAGER, ROSI>: neither flag is
// delayed mode (final outputs, once, in time order), EAGER is eager mode (final outputs, decided
// time points may come early), ROSI is RoSI mode (provisional intervals narrowed by later
// outputs at the same timestamp). The mode is resolved with `if constexpr`, never at run time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/mode.hpp"
#include "korvo/robustness.hpp"
#include "korvo/signal_set.hpp"
#include "korvo/step.hpp"
#include "korvo/teardown.hpp"

namespace korvo {

// (c0, c1): inputs known up to t + c0 fix the lower bound of the value at t; up to t + c1 the
// upper bound.
using Reach = std::pair<Duration, Duration>;

template <class T>
class StlOperator : public SignalIdentifier {
 public:
  using Value = T;
  using Output = std::vector<Step<T>>;

  ~StlOperator() override = default;

  // A deep, independent copy in configuration and run-time state.
  virtual std::unique_ptr<StlOperator<T>> clone() const = 0;
  // Appends the subtree's formula text.
  virtual void fmt(std::string& out) const = 0;
  // The input signals the subtree reads. Binary operators and Until remember their children's
  // sets here; those sets route input steps, and this call is the only thing that fills them.
  SignalSet get_signal_identifiers() override = 0;
  // Feeds one synchronised input step; appends the outputs that became known to `out`.
  virtual void update(const Step<double>& in, Output& out) = 0;
  // How far beyond t inputs must be known before the value at t is final.
  virtual Duration get_max_lookahead() const = 0;
  virtual Reach reach() const = 0;
  // Back to the state just after construction; configuration kept.
  virtual void reset() = 0;
  // A time up to which the outputs are complete and final, when the latest output timestamp
  // does not already say so (eager operators).
  virtual std::optional<Duration> known_through() const = 0;
  // Bytes held by the subtree: object sizes plus container capacities.
  virtual std::size_t total_size() const = 0;
  // The slots of the children this operator owns, for the iterative teardown; none by default.
  virtual ChildSlots<std::unique_ptr<StlOperator<T>>> child_slots() noexcept { return {}; }

  std::string to_string() const {
    std::string s;
    fmt(s);
    return s;
  }

  // Fixed at construction: whether `known_through` can ever be present. A parent need not ask
  // a child that never reports one (a predicate, an operator in delayed mode).
  bool reports_known_through() const { return reports_known_through_; }

 protected:
  StlOperator() = default;
  explicit StlOperator(bool reports_known_through)
      : reports_known_through_(reports_known_through) {}
  StlOperator(const StlOperator&) = default;

 private:
  bool reports_known_through_ = true;
};

template <class T>
using OperatorPtr = std::unique_ptr<StlOperator<T>>;

// Destroys the subtree in `slot` without recursion (teardown.hpp); `slot` is left empty.
template <class T>
void dismantle_children(OperatorPtr<T>& slot) noexcept {
  dismantle(std::move(slot), [](StlOperator<T>& op) { return op.child_slots(); });
}

// Where an operator that has a road (And, Or, Eventually, Globally) evaluates: on its road,
// which it leaves for its caches for good once its children's outputs stop fitting the road, or
// on its caches from the start (tests hold the two against each other). Outputs do not depend on
// the choice.
enum class Path { Road, Caches };

// An output step at time t.
template <class T>
Step<T> output_step(T value, Duration t) {
  return Step<T>{output_name(), value, t, Duration::open_end()};
}

// The growth of an output list, out of line.
template <class T>
[[gnu::noinline]] void append_growing(std::vector<Step<T>>& out, T value, Duration t) {
  out.push_back(output_step(value, t));
}

// Appends the output step at time t, built in place. The list grows only until it reaches its
// steady capacity, so the growth is kept out of the caller, which stays small.
template <class T>
[[gnu::always_inline]] inline void append_output(std::vector<Step<T>>& out, T value, Duration t) {
  if (out.size() == out.capacity()) [[unlikely]]
    return append_growing(out, value, t);
  out.emplace_back(output_name(), value, t, Duration::open_end());
}

}  // namespace korvo
