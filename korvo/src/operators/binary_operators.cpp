/*
 * Combines two child operators by And or Or. The state holds the children and a path variant: the
 * road, which is alternative 0 and exists only when `Road::exists`, or the caches. The constructor
 * starts on the road only when it is asked for and the children admit it. `update` sends each step
 * to the current path, and the road can hand over to the caches partway through a step. `reset`
 * puts the operator back on the path it started on.
 */
#include "korvo/operators/binary_operators.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "korvo/stack_guard.hpp"

namespace korvo {

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
BinaryOperator<Kind, T, EAGER, ROSI>::BinaryOperator(OperatorPtr<T> left, OperatorPtr<T> right,
                                                     Path path)
    : StlOperator<T>(EAGER || ROSI),
      state_{TwoChildren<T>(std::move(left), std::move(right)), Caches()},
      starts_on_road_(path == Path::Road && Road::admits(state_.children)) {
  // `state_` is built holding `Caches`, so the road replaces them only when requested and
  // admitted.
  if (starts_on_road_) state_.paths.template emplace<Road>();
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
OperatorPtr<T> BinaryOperator<Kind, T, EAGER, ROSI>::clone() const {
  stack_guard::ensure();
  return std::make_unique<BinaryOperator>(*this);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::fmt(std::string& out) const {
  stack_guard::ensure();
  out += '(';
  state_.children.left.op().fmt(out);
  out += Kind == BinaryKind::And ? ") \u2227 (" : ") v (";
  state_.children.right.op().fmt(out);
  out += ')';
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
SignalSet BinaryOperator<Kind, T, EAGER, ROSI>::get_signal_identifiers() {
  stack_guard::ensure();
  return state_.children.get_signal_identifiers();
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::update(const Step<double>& in, Output& out) {
  if constexpr (Road::exists) {
    // The road may move `paths` to the caches inside this call, so returning here keeps the caches
    // from taking the same step twice.
    if (state_.paths.index() == 0) return Road::update(state_, in, out);
  }
  std::get_if<Caches>(&state_.paths)->update(state_.children, in, out);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
Reach BinaryOperator<Kind, T, EAGER, ROSI>::reach() const {
  const Reach l = state_.children.left.op().reach();
  const Reach r = state_.children.right.op().reach();
  // Each component is the larger of the two children's, so either child's reach in that direction
  // bounds the pair.
  return {std::max(l.first, r.first), std::max(l.second, r.second)};
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
void BinaryOperator<Kind, T, EAGER, ROSI>::reset() {
  // An operator that started on the caches keeps them and clears them.
  if (!starts_on_road_) {
    std::get_if<Caches>(&state_.paths)->reset();
  } else if (Road* road = std::get_if<Road>(&state_.paths)) {
    road->reset();
  } else {
    // The road handed over to the caches, so a fresh road replaces them and the next run starts on
    // the road again.
    state_.paths.template emplace<Road>();
  }
  state_.children.reset();
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> BinaryOperator<Kind, T, EAGER, ROSI>::known_through() const {
  // Gives the bound of whichever path is current, road or caches.
  return std::visit([](const auto& path) { return path.known_through(); }, state_.paths);
}

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
std::size_t BinaryOperator<Kind, T, EAGER, ROSI>::total_size() const {
  stack_guard::ensure();
  // Counts the buffers held by the current path and the children's on top of the object's own
  // size.
  return sizeof(*this) +
         std::visit([](const auto& path) { return path.held_size(); }, state_.paths) +
         state_.children.held_size();
}

KORVO_OPERATOR_INSTANCES(template class, BinaryOperator, BinaryKind::And, BinaryKind::Or)

}  // namespace korvo
