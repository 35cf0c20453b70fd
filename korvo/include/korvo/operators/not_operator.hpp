// Negation: each output of the child, negated in place, at the child's own timestamp.
//
// `Not<T>` keeps no buffer and no state of its own; it serves every mode. Negation turns the
// child's upper bound into the lower bound, so `reach` is the child's pair swapped, and it
// forwards the child's `known_through`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/robustness.hpp"

namespace korvo {

template <class T>
class Not final : public StlOperator<T> {
 public:
  using typename StlOperator<T>::Output;

  // Asks the child for its lookahead once.
  explicit Not(OperatorPtr<T> child);
  // A copy over the child's own copy, with the lookahead stored here.
  Not(const Not& other);
  Not& operator=(const Not&) = delete;
  ~Not() override { dismantle_children(child_); }

  OperatorPtr<T> clone() const override;
  void fmt(std::string& out) const override;
  SignalSet get_signal_identifiers() override;
  void update(const Step<double>& in, Output& out) override;
  Duration get_max_lookahead() const override { return max_lookahead_; }
  Reach reach() const override;
  void reset() override { child_->reset(); }
  std::optional<Duration> known_through() const override { return child_->known_through(); }
  std::size_t total_size() const override;
  ChildSlots<OperatorPtr<T>> child_slots() noexcept override { return {&child_, nullptr}; }

 private:
  OperatorPtr<T> child_;
  Duration max_lookahead_;
};

extern template class Not<bool>;
extern template class Not<double>;
extern template class Not<RobustnessInterval>;

}  // namespace korvo
