// Conjunction and disjunction of two operator subtrees, in delayed, eager and RoSI mode.
//
// `BinaryOperator<Kind, T, EAGER, ROSI>` is one design for both `And` and `Or`: they differ only
// in the direction of the lattice they fold in (the meet for And, the join for Or). Each update
// routes the input step to the children whose remembered signal set holds its signal (or is
// empty) and evaluates their outputs on one of two paths, each a type of its own:
//
// - the road (binary_road.hpp), a short way for children whose outputs arrive in time order, as
//   delayed children's always do;
// - the caches (binary_caches.hpp), the general form for outputs in any order.
//
// The operator starts on the road where its mode and children allow and moves to the caches
// for good, taking the road's state with it, at the first child output that does not fit the
// road. Both give the same outputs; `Path::Caches` keeps an operator on the caches from the
// start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/operators/binary_caches.hpp"
#include "korvo/operators/binary_road.hpp"
#include "korvo/operators/child_side.hpp"
#include "korvo/operators/instances.hpp"
#include "korvo/robustness.hpp"
#include "korvo/signal_set.hpp"

namespace korvo {

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
class BinaryOperator final : public StlOperator<T> {
  static_assert(EvaluationMode<EAGER, ROSI>, "eager and RoSI mode are exclusive");

 public:
  using typename StlOperator<T>::Output;

  // Takes both children; asks the left child's lookahead, then the right one's. `Path::Road`
  // starts on the road where the mode and the children have one.
  BinaryOperator(OperatorPtr<T> left, OperatorPtr<T> right, Path path = Path::Road);

  OperatorPtr<T> clone() const override;
  void fmt(std::string& out) const override;
  // Also remembers each child's set; those sets route every later input step.
  SignalSet get_signal_identifiers() override;
  void update(const Step<double>& in, Output& out) override;
  Duration get_max_lookahead() const override { return state_.children.max_lookahead(); }
  Reach reach() const override;
  void reset() override;
  // Eager mode: the settled horizon, or zero while either child has no output yet. RoSI mode:
  // the settled horizon (the inputs' horizon), absent while either child has no output yet.
  // Absent in delayed mode.
  std::optional<Duration> known_through() const override;
  std::size_t total_size() const override;
  ChildSlots<OperatorPtr<T>> child_slots() noexcept override { return state_.children.slots(); }

  // The path the operator evaluates on now.
  Path path() const {
    return std::holds_alternative<Caches>(state_.paths) ? Path::Caches : Path::Road;
  }

 private:
  using Road = BinaryRoad<Kind, T, EAGER, ROSI>;
  using Caches = BinaryCaches<Kind, T, EAGER, ROSI>;

  BinaryState<Kind, T, EAGER, ROSI> state_;
  // Whether the operator started on the road, and goes back to it at a reset.
  bool starts_on_road_;
};

template <class T, bool EAGER = false, bool ROSI = false>
using And = BinaryOperator<BinaryKind::And, T, EAGER, ROSI>;
template <class T, bool EAGER = false, bool ROSI = false>
using Or = BinaryOperator<BinaryKind::Or, T, EAGER, ROSI>;

KORVO_OPERATOR_INSTANCES(extern template class, BinaryOperator, BinaryKind::And, BinaryKind::Or)

}  // namespace korvo
