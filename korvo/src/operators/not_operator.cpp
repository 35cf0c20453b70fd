/*
 * Wraps one child operator and negates its output. Each step the child appends is renamed to this
 * operator's output, its value is negated by the robustness semantics, and it is held until the
 * next step. Cloning copies the child through its own `clone`. The child's lookahead is read once
 * at construction.
 */
#include "korvo/operators/not_operator.hpp"

#include <memory>
#include <utility>

#include "korvo/stack_guard.hpp"

namespace korvo {

template <class T>
Not<T>::Not(OperatorPtr<T> child)
    : StlOperator<T>(child->reports_known_through()),
      child_(std::move(child)),
      max_lookahead_(child_->get_max_lookahead()) {}

template <class T>
Not<T>::Not(const Not& other)
    : StlOperator<T>(other), child_(other.child_->clone()), max_lookahead_(other.max_lookahead_) {}

template <class T>
OperatorPtr<T> Not<T>::clone() const {
  stack_guard::ensure();
  return std::make_unique<Not<T>>(*this);
}

template <class T>
void Not<T>::fmt(std::string& out) const {
  stack_guard::ensure();
  out += "\u00ac(";
  child_->fmt(out);
  out += ')';
}

template <class T>
void Not<T>::update(const Step<double>& in, Output& out) {
  // The child appends after whatever the caller already holds; negate only its part.
  const std::size_t first = out.size();
  child_->update(in, out);
  for (std::size_t i = first; i < out.size(); ++i) {
    Step<T>& step = out[i];
    step.signal = output_name();
    step.value = RobustnessSemantics<T>::negate(step.value);
    // Every negated step holds until the next step, whatever hold the child gave it.
    step.hold_until = Duration::open_end();
  }
}

template <class T>
SignalSet Not<T>::get_signal_identifiers() {
  stack_guard::ensure();
  return child_->get_signal_identifiers();
}

template <class T>
std::size_t Not<T>::total_size() const {
  stack_guard::ensure();
  return sizeof(*this) + child_->total_size();
}

template <class T>
Reach Not<T>::reach() const {
  const Reach child = child_->reach();
  // The child's reach with its two components swapped.
  return {child.second, child.first};
}

template class Not<bool>;
template class Not<double>;
template class Not<RobustnessInterval>;

}  // namespace korvo
