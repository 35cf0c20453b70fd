// Conjunction and disjunction of two operator subtrees, in delayed, eager and RoSI mode.
//
// `BinaryOperator<Kind, T, EAGER, ROSI>` is one design for both `And` and `Or`: they differ only
// in the combining operation and the short-circuit value, both taken from
// `RobustnessSemantics<T>`. Each update routes the input step to the children whose remembered
// signal set holds its signal (or is empty), buffers their outputs in two timestamp-ordered
// caches, advances one watermark per child (its `known_through` when it reports one, else its
// latest output time), then walks the merged cached times after the last evaluated time:
//
// - delayed mode outputs each time at or before the settled horizon (the earlier watermark) at
//   which both children have a value, once;
// - eager mode additionally outputs, beyond the settled horizon, times that one child's value
//   alone decides (false for And, true for Or); `unsettled` remembers those so that they are not
//   output again when the horizon passes them;
// - RoSI mode outputs, for every cached time up to the settled horizon, an interval in which a
//   child value that is not yet final (its time plus the child's lookahead lies beyond that
//   child's watermark) or that is not exact yet is replaced by the undecided value; later
//   updates narrow those times, and a cached value stays until it is exact.
//
// The caches are pruned after every update to the step held at the prune guard (the settled
// horizon minus the lookahead) and what follows it, so they stay short in steady state.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvo/core.hpp"
#include "korvo/operator.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/signal_set.hpp"

namespace korvo {

enum class BinaryKind { And, Or };

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
class BinaryOperator final : public StlOperator<T> {
  static_assert(EvaluationMode<EAGER, ROSI>, "eager and RoSI mode are exclusive");

 public:
  using typename StlOperator<T>::Output;

  // Takes both children; asks the left child's lookahead, then the right one's. Absent caches
  // start empty.
  BinaryOperator(OperatorPtr<T> left, OperatorPtr<T> right,
                 std::optional<RingBuffer<T>> left_cache = std::nullopt,
                 std::optional<RingBuffer<T>> right_cache = std::nullopt);
  BinaryOperator(const BinaryOperator& other);
  BinaryOperator& operator=(const BinaryOperator&) = delete;

  OperatorPtr<T> clone() const override;
  void fmt(std::string& out) const override;
  // Also remembers each child's set; those sets route every later input step.
  SignalSet get_signal_identifiers() override;
  void update(const Step<double>& in, Output& out) override;
  Duration get_max_lookahead() const override { return max_lookahead_; }
  Reach reach() const override;
  void reset() override;
  // Eager mode: the settled horizon, or zero while either child has no output yet. Absent in
  // the other modes.
  std::optional<Duration> known_through() const override;
  std::size_t total_size() const override;

 private:
  using Semantics = RobustnessSemantics<T>;

  static T combine(const T& left, const T& right);
  static T short_circuit_value();
  static bool is_short_circuit(const T& value);

  // Steps 1 to 4 of an update for one side: route, raise and cap the watermark, buffer.
  void update_side(const Step<double>& in, StlOperator<T>& child, const SignalSet& signals,
                   Output& scratch, std::optional<Duration>& latest,
                   std::optional<Duration>& watermark, RingBuffer<T>& cache);
  std::optional<Duration> settled_horizon() const;
  // The mode's rule over the merged cached times; appends to `out` (eager mode: except the
  // times in `unsettled_`).
  void evaluate(Output& out) const;
  void prune();

  OperatorPtr<T> left_;
  OperatorPtr<T> right_;
  RingBuffer<T> left_cache_;
  RingBuffer<T> right_cache_;
  // Eager mode: times output beyond the settled horizon that `last_evaluated_` has not passed,
  // ascending.
  std::vector<Duration> unsettled_;
  SignalSet left_signals_;
  SignalSet right_signals_;
  // One reused output list per child, so that no update allocates in steady state.
  Output left_scratch_;
  Output right_scratch_;
  Duration max_lookahead_;
  std::optional<Duration> last_evaluated_;
  // Latest output time of each child, and the watermark derived from it and the child's
  // known_through at every update (so a lowered watermark rises again with the horizon).
  std::optional<Duration> left_latest_;
  std::optional<Duration> right_latest_;
  std::optional<Duration> left_watermark_;
  std::optional<Duration> right_watermark_;
};

template <class T, bool EAGER = false, bool ROSI = false>
using And = BinaryOperator<BinaryKind::And, T, EAGER, ROSI>;
template <class T, bool EAGER = false, bool ROSI = false>
using Or = BinaryOperator<BinaryKind::Or, T, EAGER, ROSI>;

namespace binary_operators {
// Eager bookkeeping after an update's outputs (already filtered through `unsettled`): moves
// `last_evaluated` to the latest output at or before the settled horizon, queues the outputs
// beyond it (all of them when the horizon is absent) in `unsettled`, and forgets queued times
// that `last_evaluated` has reached. `unsettled` is kept ascending and free of duplicates.
template <class T>
void settle_eager_watermark(std::span<const Step<T>> outputs,
                            std::optional<Duration> settled_horizon,
                            std::optional<Duration>& last_evaluated,
                            std::vector<Duration>& unsettled);
}  // namespace binary_operators

#define KORVO_BINARY_OPERATOR_EXTERN(KIND, T)                              \
  extern template class BinaryOperator<BinaryKind::KIND, T, false, false>; \
  extern template class BinaryOperator<BinaryKind::KIND, T, true, false>;  \
  extern template class BinaryOperator<BinaryKind::KIND, T, false, true>;
KORVO_BINARY_OPERATOR_EXTERN(And, bool)
KORVO_BINARY_OPERATOR_EXTERN(And, double)
KORVO_BINARY_OPERATOR_EXTERN(And, RobustnessInterval)
KORVO_BINARY_OPERATOR_EXTERN(Or, bool)
KORVO_BINARY_OPERATOR_EXTERN(Or, double)
KORVO_BINARY_OPERATOR_EXTERN(Or, RobustnessInterval)
#undef KORVO_BINARY_OPERATOR_EXTERN

extern template void binary_operators::settle_eager_watermark(std::span<const Step<bool>>,
                                                              std::optional<Duration>,
                                                              std::optional<Duration>&,
                                                              std::vector<Duration>&);
extern template void binary_operators::settle_eager_watermark(std::span<const Step<double>>,
                                                              std::optional<Duration>,
                                                              std::optional<Duration>&,
                                                              std::vector<Duration>&);
extern template void binary_operators::settle_eager_watermark(
    std::span<const Step<RobustnessInterval>>, std::optional<Duration>, std::optional<Duration>&,
    std::vector<Duration>&);

}  // namespace korvo
