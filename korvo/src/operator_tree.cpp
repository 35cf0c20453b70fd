/*
 * Turns a formula definition into a tree of incremental monitor operators and computes how much
 * stack one update of that tree needs. build_incremental_operator maps the semantics to a mode and
 * instantiates a TreeBuilder whose template flags pick the eager, RoSI or delayed versions of the
 * binary and temporal operators. The builder recurses over the formula variant: each comparison
 * becomes an Atomic operator, Implies becomes an Or of a Not, and every other kind maps one to
 * one. incremental_update_stack walks the same shape and sums the per-level frame sizes along the
 * deepest path.
 */
#include "korvo/operator_tree.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "korvo/operators/atomic_operators.hpp"
#include "korvo/operators/binary_operators.hpp"
#include "korvo/operators/not_operator.hpp"
#include "korvo/operators/unary_temporal_operators.hpp"
#include "korvo/operators/until_operator.hpp"
#include "korvo/stack_guard.hpp"

namespace korvo::monitor {

namespace {

// Lets one std::visit take a set of lambdas, each handling one alternative of the node variant.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// One visit over the formula kinds for one value type and mode. The recursion depth is the
// formula's depth, which `max_formula_depth` bounds; each level checks the stack.
template <class T, bool EAGER, bool ROSI>
class TreeBuilder {
 public:
  // The variables are held by reference, so a builder must not outlive the Variables it was given;
  // build_in_mode keeps it a temporary.
  TreeBuilder(const Variables& variables, bool linear) : variables_(variables), linear_(linear) {}

  OperatorPtr<T> build(const FormulaDefinition& formula) const {
    using F = FormulaDefinition;
    stack_guard::ensure();
    return std::visit(
        Overloaded{
            [&](const F::GreaterThan& n) {
              // Only comparisons against a signal take the linear flag; the True and False leaves
              // pass false, as a constant has no crossing to interpolate.
              return atomic(Predicate::greater_than(n.signal, n.value), linear_);
            },
            [&](const F::LessThan& n) {
              return atomic(Predicate::less_than(n.signal, n.value), linear_);
            },
            [&](const F::GreaterThanVar& n) {
              return atomic(Predicate::greater_than_var(n.signal, n.variable, variables_), linear_);
            },
            [&](const F::LessThanVar& n) {
              return atomic(Predicate::less_than_var(n.signal, n.variable, variables_), linear_);
            },
            [&](const F::True&) { return atomic(Predicate::true_(), false); },
            [&](const F::False&) { return atomic(Predicate::false_(), false); },
            [&](const F::Not& n) -> OperatorPtr<T> {
              return std::make_unique<Not<T>>(build(*n.child));
            },
            [&](const F::And& n) -> OperatorPtr<T> {
              // The left subtree is built into a named local first, so it is always built before
              // the right one; as two arguments of one call their order would be unspecified.
              OperatorPtr<T> left = build(*n.left);
              return std::make_unique<And<T, EAGER, ROSI>>(std::move(left), build(*n.right));
            },
            [&](const F::Or& n) -> OperatorPtr<T> {
              OperatorPtr<T> left = build(*n.left);
              return std::make_unique<Or<T, EAGER, ROSI>>(std::move(left), build(*n.right));
            },
            [&](const F::Implies& n) -> OperatorPtr<T> {
              // Implies is built as Or(Not(left), right), which is why incremental_update_stack
              // adds a Not frame on its left side.
              OperatorPtr<T> left = std::make_unique<Not<T>>(build(*n.left));
              return std::make_unique<Or<T, EAGER, ROSI>>(std::move(left), build(*n.right));
            },
            [&](const F::Eventually& n) -> OperatorPtr<T> {
              return std::make_unique<Eventually<T, EAGER, ROSI>>(n.interval, build(*n.child));
            },
            [&](const F::Globally& n) -> OperatorPtr<T> {
              return std::make_unique<Globally<T, EAGER, ROSI>>(n.interval, build(*n.child));
            },
            [&](const F::Until& n) -> OperatorPtr<T> {
              OperatorPtr<T> left = build(*n.left);
              return std::make_unique<Until<T, EAGER, ROSI>>(n.interval, std::move(left),
                                                             build(*n.right));
            },
        },
        formula.node());
  }

 private:
  // Shared by every leaf kind; the predicate is moved into the new operator.
  static OperatorPtr<T> atomic(Predicate predicate, bool linear) {
    return std::make_unique<Atomic<T>>(std::move(predicate), linear);
  }

  const Variables& variables_;
  bool linear_;
};

// Builds the whole tree with one temporary builder, so the reference to `variables` is only used
// during this call.
template <class T, bool EAGER, bool ROSI>
OperatorPtr<T> build_in_mode(const FormulaDefinition& formula, const Variables& variables,
                             bool linear) {
  return TreeBuilder<T, EAGER, ROSI>(variables, linear).build(formula);
}

// The frames of one level of each kind, in bytes.
std::size_t level_frames(const FormulaDefinition::Node& node) {
  using F = FormulaDefinition;
  // Every kind not listed, that is each comparison and True or False, falls to the generic lambda
  // and costs an atomic frame.
  return std::visit(Overloaded{
                        [](const F::Not&) { return update_frames::not_; },
                        [](const F::And&) { return update_frames::binary; },
                        [](const F::Or&) { return update_frames::binary; },
                        [](const F::Implies&) { return update_frames::binary; },
                        [](const F::Eventually&) { return update_frames::temporal; },
                        [](const F::Globally&) { return update_frames::temporal; },
                        [](const F::Until&) { return update_frames::until; },
                        [](const auto&) { return update_frames::atomic; },
                    },
                    node);
}

}  // namespace

// The stack of one update is this level's frame plus the deepest path below it; a binary kind
// updates its sides one after the other, so only the larger side counts. For example And(Not(a),
// b) needs binary + max(not_ + atomic, atomic).
std::size_t incremental_update_stack(const FormulaDefinition& formula) {
  using F = FormulaDefinition;
  stack_guard::ensure();
  const std::size_t below = std::visit(
      Overloaded{
          [](const F::Not& n) { return incremental_update_stack(*n.child); },
          [](const F::Eventually& n) { return incremental_update_stack(*n.child); },
          [](const F::Globally& n) { return incremental_update_stack(*n.child); },
          // The left side is negated below the disjunction.
          [](const F::Implies& n) {
            // The extra not_ accounts for the Not the builder places above the left side.
            return std::max(update_frames::not_ + incremental_update_stack(*n.left),
                            incremental_update_stack(*n.right));
          },
          [](const F::And& n) {
            return std::max(incremental_update_stack(*n.left), incremental_update_stack(*n.right));
          },
          [](const F::Or& n) {
            return std::max(incremental_update_stack(*n.left), incremental_update_stack(*n.right));
          },
          [](const F::Until& n) {
            return std::max(incremental_update_stack(*n.left), incremental_update_stack(*n.right));
          },
          [](const auto&) { return std::size_t{0}; },
      },
      formula.node());
  return level_frames(formula.node()) + below;
}

// The template flags are <EAGER, ROSI>: Rosi builds <false, true>, Eager <true, false>, and
// Delayed leaves the switch to reach the final <false, false> build.
template <class T>
OperatorPtr<T> build_incremental_operator(FormulaPtr formula, Semantics semantics,
                                          Variables variables, bool linear) {
  switch (mode_of_semantics(semantics)) {
    case Mode::Rosi:
      return build_in_mode<T, false, true>(*formula, variables, linear);
    case Mode::Eager:
      return build_in_mode<T, true, false>(*formula, variables, linear);
    case Mode::Delayed:
      break;
  }
  // Reached by Delayed and by any Mode value the switch does not list.
  return build_in_mode<T, false, false>(*formula, variables, linear);
}

// Only the bool, double and RobustnessInterval trees are instantiated here.
template OperatorPtr<bool> build_incremental_operator<bool>(FormulaPtr, Semantics, Variables, bool);
template OperatorPtr<double> build_incremental_operator<double>(FormulaPtr, Semantics, Variables,
                                                                bool);
template OperatorPtr<RobustnessInterval> build_incremental_operator<RobustnessInterval>(FormulaPtr,
                                                                                        Semantics,
                                                                                        Variables,
                                                                                        bool);

}  // namespace korvo::monitor
