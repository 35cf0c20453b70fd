/*
 * Builds, copies, prints and destroys formula trees whose nodes hold one variant alternative and
 * own their children through FormulaPtr. Each factory wraps one alternative in a new node, and the
 * constructor computes that node's depth from the depths its children already store, so children
 * are always built before their parent. Copying, printing and signal collection recurse through
 * the variant with one visitor per node, and each calls stack_guard::ensure before recursing.
 * Destruction does not recurse: the destructor hands its children to dismantle, which walks the
 * tree through slots_of.
 */
#include "korvo/formula_definition.hpp"

#include <algorithm>

#include "korvo/formula_text.hpp"
#include "korvo/teardown.hpp"

namespace korvo {

namespace {

// Merges the given lambdas into one visitor for std::visit. Each node's alternative picks its
// matching lambda, and a generic lambda catches every alternative not named before it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Returns one more than the deeper child, reading each child's stored depth instead of walking its
// subtree. Comparisons, True and False fall to the generic branch and get depth 1; for example,
// not_(greater_than(x, 5)) has depth 2.
std::size_t depth_of(const FormulaDefinition::Node& node) {
  return std::visit(Overloaded{
                        [](const FormulaDefinition::And& n) {
                          return std::max(n.left->depth(), n.right->depth());
                        },
                        [](const FormulaDefinition::Or& n) {
                          return std::max(n.left->depth(), n.right->depth());
                        },
                        [](const FormulaDefinition::Implies& n) {
                          return std::max(n.left->depth(), n.right->depth());
                        },
                        [](const FormulaDefinition::Until& n) {
                          return std::max(n.left->depth(), n.right->depth());
                        },
                        [](const FormulaDefinition::Not& n) { return n.child->depth(); },
                        [](const FormulaDefinition::Eventually& n) { return n.child->depth(); },
                        [](const FormulaDefinition::Globally& n) { return n.child->depth(); },
                        [](const auto&) { return std::size_t{0}; },
                    },
                    node) +
         1;
}

}  // namespace

// The depth is computed from node_ after it has been moved in, so node_ must be declared before
// depth_ in the class for this initializer to read a built node.
FormulaDefinition::FormulaDefinition(Node node) : node_(std::move(node)), depth_(depth_of(node_)) {}

namespace {

// Gives the child layout dismantle expects: binary kinds expose left and right, unary kinds expose
// their child as the first slot with no second slot, and leaves expose neither.
ChildSlots<FormulaPtr> slots_of(FormulaDefinition::Node& node) {
  using F = FormulaDefinition;
  return std::visit(Overloaded{
                        [](F::And& n) { return ChildSlots<FormulaPtr>{&n.left, &n.right}; },
                        [](F::Or& n) { return ChildSlots<FormulaPtr>{&n.left, &n.right}; },
                        [](F::Implies& n) { return ChildSlots<FormulaPtr>{&n.left, &n.right}; },
                        [](F::Until& n) { return ChildSlots<FormulaPtr>{&n.left, &n.right}; },
                        [](F::Not& n) { return ChildSlots<FormulaPtr>{&n.child, nullptr}; },
                        [](F::Eventually& n) { return ChildSlots<FormulaPtr>{&n.child, nullptr}; },
                        [](F::Globally& n) { return ChildSlots<FormulaPtr>{&n.child, nullptr}; },
                        [](auto&) { return ChildSlots<FormulaPtr>{}; },
                    },
                    node);
}

}  // namespace

// Only this node's own children are moved into dismantle, which destroys each node below only
// after its slots are emptied. When a nested destructor runs, it therefore finds null pointers and
// does no recursive work, however deep the tree is.
FormulaDefinition::~FormulaDefinition() {
  // Adapts slots_of to the whole formula, because dismantle calls it on the node a pointer refers
  // to.
  const auto slots = [](FormulaDefinition& formula) { return slots_of(formula.node_); };
  const ChildSlots<FormulaPtr> own = slots_of(node_);
  if (own.first != nullptr) dismantle(std::move(*own.first), slots);
  if (own.second != nullptr) dismantle(std::move(*own.second), slots);
}

// Each factory wraps exactly one alternative in a fresh node. Binary, unary and temporal factories
// take ownership of the children they are given.
FormulaPtr FormulaDefinition::greater_than(Name signal, double value) {
  return std::make_unique<FormulaDefinition>(GreaterThan{signal, value});
}
FormulaPtr FormulaDefinition::less_than(Name signal, double value) {
  return std::make_unique<FormulaDefinition>(LessThan{signal, value});
}
FormulaPtr FormulaDefinition::greater_than_var(Name signal, Name variable) {
  return std::make_unique<FormulaDefinition>(GreaterThanVar{signal, variable});
}
FormulaPtr FormulaDefinition::less_than_var(Name signal, Name variable) {
  return std::make_unique<FormulaDefinition>(LessThanVar{signal, variable});
}
FormulaPtr FormulaDefinition::true_() { return std::make_unique<FormulaDefinition>(True{}); }
FormulaPtr FormulaDefinition::false_() { return std::make_unique<FormulaDefinition>(False{}); }
FormulaPtr FormulaDefinition::and_(FormulaPtr left, FormulaPtr right) {
  return std::make_unique<FormulaDefinition>(And{std::move(left), std::move(right)});
}
FormulaPtr FormulaDefinition::or_(FormulaPtr left, FormulaPtr right) {
  return std::make_unique<FormulaDefinition>(Or{std::move(left), std::move(right)});
}
FormulaPtr FormulaDefinition::not_(FormulaPtr child) {
  return std::make_unique<FormulaDefinition>(Not{std::move(child)});
}
FormulaPtr FormulaDefinition::implies(FormulaPtr left, FormulaPtr right) {
  return std::make_unique<FormulaDefinition>(Implies{std::move(left), std::move(right)});
}
FormulaPtr FormulaDefinition::eventually(TimeInterval interval, FormulaPtr child) {
  return std::make_unique<FormulaDefinition>(Eventually{interval, std::move(child)});
}
FormulaPtr FormulaDefinition::globally(TimeInterval interval, FormulaPtr child) {
  return std::make_unique<FormulaDefinition>(Globally{interval, std::move(child)});
}
FormulaPtr FormulaDefinition::until(TimeInterval interval, FormulaPtr left, FormulaPtr right) {
  return std::make_unique<FormulaDefinition>(Until{interval, std::move(left), std::move(right)});
}

// Deep copy built through the same factories, so every copied node recomputes its depth. Leaves
// are copied directly from their alternative, and the stack check runs once per node before its
// children are cloned.
FormulaPtr FormulaDefinition::clone() const {
  stack_guard::ensure();
  return std::visit(
      Overloaded{
          [](const And& n) { return and_(n.left->clone(), n.right->clone()); },
          [](const Or& n) { return or_(n.left->clone(), n.right->clone()); },
          [](const Not& n) { return not_(n.child->clone()); },
          [](const Implies& n) { return implies(n.left->clone(), n.right->clone()); },
          [](const Eventually& n) { return eventually(n.interval, n.child->clone()); },
          [](const Globally& n) { return globally(n.interval, n.child->clone()); },
          [](const Until& n) { return until(n.interval, n.left->clone(), n.right->clone()); },
          [](const auto& leaf) { return std::make_unique<FormulaDefinition>(leaf); },
      },
      node_);
}

// Appends the formula's text form. And is written with ∧, Or with the letter v, and Implies with
// →. Not wraps its child as ¬(…), so not_(greater_than(x, 5)) prints "¬(x > 5)".
void FormulaDefinition::fmt(std::string& out) const {
  using formula_text::write_binary;
  using formula_text::write_comparison;
  using formula_text::write_temporal;
  using formula_text::write_until;
  using formula_text::write_variable_comparison;
  stack_guard::ensure();
  std::visit(Overloaded{
                 [&](const GreaterThan& n) { write_comparison(out, n.signal, true, n.value); },
                 [&](const LessThan& n) { write_comparison(out, n.signal, false, n.value); },
                 [&](const GreaterThanVar& n) {
                   write_variable_comparison(out, n.signal, true, n.variable);
                 },
                 [&](const LessThanVar& n) {
                   write_variable_comparison(out, n.signal, false, n.variable);
                 },
                 [&](const True&) { out += "True"; },
                 [&](const False&) { out += "False"; },
                 [&](const And& n) { write_binary(out, *n.left, "\u2227", *n.right); },
                 [&](const Or& n) { write_binary(out, *n.left, "v", *n.right); },
                 [&](const Not& n) {
                   out += "\u00ac(";
                   n.child->fmt(out);
                   out += ')';
                 },
                 [&](const Implies& n) { write_binary(out, *n.left, "\u2192", *n.right); },
                 [&](const Eventually& n) { write_temporal(out, 'F', n.interval, *n.child); },
                 [&](const Globally& n) { write_temporal(out, 'G', n.interval, *n.child); },
                 [&](const Until& n) { write_until(out, *n.left, n.interval, *n.right); },
             },
             node_);
}

// Convenience form that builds a fresh string through fmt.
std::string FormulaDefinition::to_string() const {
  std::string s;
  fmt(s);
  return s;
}

// Adds every signal named by a comparison below this node. Variable comparisons contribute their
// signal only, never the variable's name. The generic branch serves And, Or, Implies and Until, so
// it requires each of them to have left and right members.
void collect_signals(const FormulaDefinition& formula, SignalSet& set) {
  stack_guard::ensure();
  std::visit(Overloaded{
                 [&](const FormulaDefinition::GreaterThan& n) { set.insert(n.signal); },
                 [&](const FormulaDefinition::LessThan& n) { set.insert(n.signal); },
                 [&](const FormulaDefinition::GreaterThanVar& n) { set.insert(n.signal); },
                 [&](const FormulaDefinition::LessThanVar& n) { set.insert(n.signal); },
                 [&](const FormulaDefinition::True&) {},
                 [&](const FormulaDefinition::False&) {},
                 [&](const FormulaDefinition::Not& n) { collect_signals(*n.child, set); },
                 [&](const FormulaDefinition::Eventually& n) { collect_signals(*n.child, set); },
                 [&](const FormulaDefinition::Globally& n) { collect_signals(*n.child, set); },
                 [&](const auto& n) {  // And, Or, Implies, Until
                   collect_signals(*n.left, set);
                   collect_signals(*n.right, set);
                 },
             },
             formula.node());
}

// The set is rebuilt by a full walk on every call; nothing is cached in the node.
SignalSet FormulaDefinition::signal_identifiers() const {
  SignalSet set;
  collect_signals(*this, set);
  return set;
}

// Same result as signal_identifiers, recomputed on each call.
SignalSet FormulaDefinition::get_signal_identifiers() { return signal_identifiers(); }

}  // namespace korvo
