// The naive algorithm: recomputation of the formula from the stored input history.
//
// `naive::NaiveOperator` is the formula tree the naive evaluator walks (no variable predicates);
// `monitor::build_naive_formula` translates a `FormulaDefinition` into it. `StlFormula<T>` is
// the root the monitor drives through the operator interface: it keeps every input step of
// the last lookahead L in arrival order and, for each input step at time ts, evaluates the
// formula once at ts - L with `robustness_naive`. Comparisons read samples exactly at their
// timestamps: there is no zero-order hold and no interpolation between samples, so a time
// point at which some signal the formula compares has no sample gives no value.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvo/duration.hpp"
#include "korvo/formula_definition.hpp"
#include "korvo/interner.hpp"
#include "korvo/operator.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"
#include "korvo/signal_set.hpp"
#include "korvo/stack_guard.hpp"

namespace korvo {

namespace naive {

class NaiveOperator;
using NaiveOperatorPtr = std::unique_ptr<NaiveOperator>;

class NaiveOperator {
 public:
  struct Not {
    NaiveOperatorPtr child;
  };
  struct And {
    NaiveOperatorPtr left, right;
  };
  struct Or {
    NaiveOperatorPtr left, right;
  };
  struct Globally {
    TimeInterval interval;
    NaiveOperatorPtr child;
  };
  struct Eventually {
    TimeInterval interval;
    NaiveOperatorPtr child;
  };
  struct Until {
    TimeInterval interval;
    NaiveOperatorPtr left, right;
  };
  struct Implies {
    NaiveOperatorPtr left, right;
  };
  struct True {};
  struct False {};
  struct GreaterThan {
    Name signal;
    double value;
  };
  struct LessThan {
    Name signal;
    double value;
  };
  using Node = std::variant<Not, And, Or, Globally, Eventually, Until, Implies, True, False,
                            GreaterThan, LessThan>;

  explicit NaiveOperator(Node node) : node_(std::move(node)) {}
  // Copies the whole tree; the copy, fmt, total_size and collect_signals throw StackExhausted
  // where the thread's stack cannot hold the depth.
  NaiveOperator(const NaiveOperator& other);
  NaiveOperator& operator=(const NaiveOperator& other);
  NaiveOperator(NaiveOperator&&) noexcept = default;
  NaiveOperator& operator=(NaiveOperator&&) noexcept = default;
  // Iterative: no depth of tree overflows the stack on destruction.
  ~NaiveOperator();

  const Node& node() const { return node_; }

  // Interval ends plus the children's lookaheads; the sums are checked (a stop on overflow), and
  // so is the stack at every level.
  Duration get_max_lookahead() const;
  // The size of one node times the number of nodes.
  std::size_t total_size() const;
  // The value at t from the samples in `history`, absent while they do not decide it. Not
  // checked against the stack: StlMonitor checks that the stack holds the tree's depth first.
  template <class T>
  std::optional<Step<T>> robustness_naive(const RingBuffer<double>& history, Duration t) const;
  // The formula text; implication prints with the arrow.
  void fmt(std::string& out) const;
  // Adds the signal of every comparison node.
  void collect_signals(SignalSet& set) const;

 private:
  template <class T>
  std::optional<T> value_at(const RingBuffer<double>& history, Duration t) const;
  // Globally (`is_eventually` false) or Eventually over `child` at t.
  template <class T>
  static std::optional<T> fold_window(const RingBuffer<double>& history, Duration t,
                                      const TimeInterval& interval, const NaiveOperator& child,
                                      bool is_eventually);

  Node node_;
};

}  // namespace naive

namespace monitor {
// The most stack one level of the naive tree takes in an evaluation or a lookahead sum: what
// tests/cpp/stack_guard_test.cpp measures, with room to spare (at most 528 bytes with GCC 12 at
// -O3, 2288 in the Debug build with AddressSanitizer, in a window or an Until).
inline constexpr std::size_t naive_level_frames = stack_guard::large_frames ? 3584 : 1024;
// The stack that an update of the naive root over `formula` takes at most below the monitor's
// own frames: `naive_level_frames` for each level of the formula, and one for the root.
std::size_t naive_update_stack(const FormulaDefinition& formula);

// Node for node; a variable predicate anywhere in the formula stops with "Variable predicates
// are not supported in the naive algorithm. Use Algorithm::Incremental instead."
naive::NaiveOperator build_naive_formula(const FormulaDefinition& formula);
}  // namespace monitor

// The naive root behind the operator interface.
template <class T>
class StlFormula final : public StlOperator<T> {
 public:
  using typename StlOperator<T>::Output;

  // An empty history and no evaluated time point.
  explicit StlFormula(naive::NaiveOperator formula);

  OperatorPtr<T> clone() const override;
  void fmt(std::string& out) const override;
  // A fresh set each call; nothing is stored.
  SignalSet get_signal_identifiers() override;
  // Stores the step and evaluates the formula at its timestamp minus the lookahead, once per
  // time point that gives a value. A stop (lookahead overflow) leaves the history as it was.
  void update(const Step<double>& in, Output& out) override;
  // Computed over the tree at every call.
  Duration get_max_lookahead() const override { return formula_.get_max_lookahead(); }
  Reach reach() const override;
  void reset() override;
  std::optional<Duration> known_through() const override { return std::nullopt; }
  std::size_t total_size() const override;

  const naive::NaiveOperator& formula() const { return formula_; }
  const RingBuffer<double>& history() const { return history_; }
  std::optional<Duration> last_evaluated() const { return last_evaluated_; }

 private:
  naive::NaiveOperator formula_;
  RingBuffer<double> history_;
  std::optional<Duration> last_evaluated_;
};

extern template std::optional<Step<bool>> naive::NaiveOperator::robustness_naive<bool>(
    const RingBuffer<double>&, Duration) const;
extern template std::optional<Step<double>> naive::NaiveOperator::robustness_naive<double>(
    const RingBuffer<double>&, Duration) const;
extern template std::optional<Step<RobustnessInterval>>
naive::NaiveOperator::robustness_naive<RobustnessInterval>(const RingBuffer<double>&,
                                                           Duration) const;
extern template class StlFormula<bool>;
extern template class StlFormula<double>;
extern template class StlFormula<RobustnessInterval>;

}  // namespace korvo
