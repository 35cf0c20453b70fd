/*
 * Evaluates a signal temporal logic formula naively, by recomputing it from a stored history of
 * steps. build_naive_formula maps a FormulaDefinition node for node onto a NaiveOperator tree.
 * StlFormula wraps that tree as an operator: each update stores the step, picks the time one full
 * lookahead back, evaluates the tree there over the history and then prunes it. Comparison leaves
 * read samples at exactly a given time, and temporal operators fold over every stored step in
 * their window. Each recursive walk calls stack_guard::ensure before descending.
 */
#include "korvo/naive_operators.hpp"

#include <algorithm>
#include <utility>

#include "korvo/formula_text.hpp"
#include "korvo/stack_guard.hpp"
#include "korvo/stop.hpp"

namespace korvo {

namespace naive {

namespace {

// Merges lambdas into one visitor, so each std::visit below picks the lambda that matches the node
// kind, and a generic lambda takes the kinds left over.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Goes through NaiveOperator's copy constructor, which calls copy_node, so copying a tree recurses
// once per level.
NaiveOperatorPtr copy(const NaiveOperatorPtr& node) {
  return std::make_unique<NaiveOperator>(*node);
}

// Leaves (True, False and the comparisons) own no children and go to the generic lambda, which
// copies them by value.
NaiveOperator::Node copy_node(const NaiveOperator::Node& node) {
  using Op = NaiveOperator;
  stack_guard::ensure();
  return std::visit(Overloaded{
                        [](const Op::Not& n) -> Op::Node { return Op::Not{copy(n.child)}; },
                        [](const Op::And& n) -> Op::Node {
                          return Op::And{copy(n.left), copy(n.right)};
                        },
                        [](const Op::Or& n) -> Op::Node {
                          return Op::Or{copy(n.left), copy(n.right)};
                        },
                        [](const Op::Globally& n) -> Op::Node {
                          return Op::Globally{n.interval, copy(n.child)};
                        },
                        [](const Op::Eventually& n) -> Op::Node {
                          return Op::Eventually{n.interval, copy(n.child)};
                        },
                        [](const Op::Until& n) -> Op::Node {
                          return Op::Until{n.interval, copy(n.left), copy(n.right)};
                        },
                        [](const Op::Implies& n) -> Op::Node {
                          return Op::Implies{copy(n.left), copy(n.right)};
                        },
                        [](const auto& leaf) -> Op::Node { return leaf; },
                    },
                    node);
}

using formula_text::write_binary;
using formula_text::write_temporal;

// Turns a comparison into the value type's verdict. For a sample of 5 against a threshold of 3 in
// GreaterThan, bool gives true, double gives 2, and the interval gives [2, 2].
template <class T>
T comparison_value(double robustness, bool holds);
template <>
bool comparison_value<bool>(double, bool holds) {
  return holds;
}
template <>
double comparison_value<double>(double robustness, bool) {
  return robustness;
}
template <>
RobustnessInterval comparison_value<RobustnessInterval>(double robustness, bool) {
  return {robustness, robustness};
}

// The value of the first sample of `signal` exactly at t, oldest first.
std::optional<double> sample_at(const RingBuffer<double>& history, Name signal, Duration t) {
  for (const Step<double>& step : history) {
    // Both the time and the signal must match. A step of another signal at t, or a time between
    // two samples, finds nothing, so the comparison at that time is absent.
    if (step.timestamp == t && step.signal == signal) return step.value;
  }
  return std::nullopt;
}

// Whether the window [t + start, t + end] can be evaluated: the newest stored step has reached
// its end.
bool window_covered(const RingBuffer<double>& history, Duration window_end) {
  // With the window ending at 10 s, a newest step at 10 s covers it and one at 9 s does not. An
  // empty history covers nothing.
  return !history.empty() && !(history.back().timestamp < window_end);
}

}  // namespace

namespace {

// Returns pointers to the child pointers of a node: one for Not, Globally and Eventually, two for
// the binary kinds, none for leaves.
ChildSlots<NaiveOperatorPtr> slots_of(NaiveOperator::Node& node) {
  using Op = NaiveOperator;
  using Slots = ChildSlots<NaiveOperatorPtr>;
  return std::visit(Overloaded{
                        [](Op::Not& n) { return Slots{&n.child, nullptr}; },
                        [](Op::Globally& n) { return Slots{&n.child, nullptr}; },
                        [](Op::Eventually& n) { return Slots{&n.child, nullptr}; },
                        [](Op::And& n) { return Slots{&n.left, &n.right}; },
                        [](Op::Or& n) { return Slots{&n.left, &n.right}; },
                        [](Op::Until& n) { return Slots{&n.left, &n.right}; },
                        [](Op::Implies& n) { return Slots{&n.left, &n.right}; },
                        [](auto&) { return Slots{}; },
                    },
                    node);
}

}  // namespace

NaiveOperator::NaiveOperator(const NaiveOperator& other) : node_(copy_node(other.node_)) {}

// The children are moved out of their slots and handed to dismantle, together with a way to reach
// any node's slots, rather than being left to nested unique_ptr destruction.
NaiveOperator::~NaiveOperator() {
  const auto slots = [](NaiveOperator& op) { return slots_of(op.node_); };
  const ChildSlots<NaiveOperatorPtr> own = slots_of(node_);
  if (own.first != nullptr) dismantle(std::move(*own.first), slots);
  if (own.second != nullptr) dismantle(std::move(*own.second), slots);
}

NaiveOperator& NaiveOperator::operator=(const NaiveOperator& other) {
  // copy_node builds the whole new tree before node_ is assigned, and the old tree is destroyed by
  // that assignment.
  if (this != &other) node_ = copy_node(other.node_);
  return *this;
}

// Adds each temporal interval's end along a path and takes the maximum over the branches. For
// G[0,2](F[1,3] x>0) this is 2 + 3 = 5; Until adds its end to the larger of its two operands.
Duration NaiveOperator::get_max_lookahead() const {
  // Within an update the monitor has checked the stack for the whole tree already; the other
  // callers (the configuration text, the temporal depth) have not.
  stack_guard::ensure();
  return std::visit(
      Overloaded{
          [](const Not& n) { return n.child->get_max_lookahead(); },
          [](const And& n) {
            return std::max(n.left->get_max_lookahead(), n.right->get_max_lookahead());
          },
          [](const Or& n) {
            return std::max(n.left->get_max_lookahead(), n.right->get_max_lookahead());
          },
          [](const Implies& n) {
            return std::max(n.left->get_max_lookahead(), n.right->get_max_lookahead());
          },
          [](const Globally& n) { return n.interval.end + n.child->get_max_lookahead(); },
          [](const Eventually& n) { return n.interval.end + n.child->get_max_lookahead(); },
          [](const Until& n) {
            return n.interval.end +
                   std::max(n.left->get_max_lookahead(), n.right->get_max_lookahead());
          },
          [](const auto&) { return Duration::zero(); },
      },
      node_);
}

// Counts sizeof(NaiveOperator) once per node, as children live in their own allocations. For an
// And of two comparisons this is three times that size.
std::size_t NaiveOperator::total_size() const {
  stack_guard::ensure();
  return sizeof(NaiveOperator) +
         std::visit(
             Overloaded{
                 [](const Not& n) { return n.child->total_size(); },
                 [](const Globally& n) { return n.child->total_size(); },
                 [](const Eventually& n) { return n.child->total_size(); },
                 [](const And& n) { return n.left->total_size() + n.right->total_size(); },
                 [](const Or& n) { return n.left->total_size() + n.right->total_size(); },
                 [](const Until& n) { return n.left->total_size() + n.right->total_size(); },
                 [](const Implies& n) { return n.left->total_size() + n.right->total_size(); },
                 [](const auto&) { return std::size_t{0}; },
             },
             node_);
}

// Writes the formula as infix text through the formula_text helpers. Not wraps its child in
// parentheses, and Or is written with the letter v.
void NaiveOperator::fmt(std::string& out) const {
  stack_guard::ensure();
  std::visit(
      Overloaded{
          [&](const Not& n) {
            out += "\u00ac(";
            n.child->fmt(out);
            out += ')';
          },
          [&](const And& n) { write_binary(out, *n.left, "\u2227", *n.right); },
          [&](const Or& n) { write_binary(out, *n.left, "v", *n.right); },
          [&](const Globally& n) { write_temporal(out, 'G', n.interval, *n.child); },
          [&](const Eventually& n) { write_temporal(out, 'F', n.interval, *n.child); },
          [&](const Until& n) { formula_text::write_until(out, *n.left, n.interval, *n.right); },
          [&](const Implies& n) { write_binary(out, *n.left, "\u2192", *n.right); },
          [&](const True&) { out += "True"; },
          [&](const False&) { out += "False"; },
          [&](const GreaterThan& n) {
            formula_text::write_comparison(out, n.signal, true, n.value);
          },
          [&](const LessThan& n) { formula_text::write_comparison(out, n.signal, false, n.value); },
      },
      node_);
}

// Walks the whole tree and adds the signal of every comparison leaf to the set.
void NaiveOperator::collect_signals(SignalSet& set) const {
  stack_guard::ensure();
  std::visit(Overloaded{
                 [&](const GreaterThan& n) { set.insert(n.signal); },
                 [&](const LessThan& n) { set.insert(n.signal); },
                 [&](const True&) {},
                 [&](const False&) {},
                 [&](const Not& n) { n.child->collect_signals(set); },
                 [&](const Globally& n) { n.child->collect_signals(set); },
                 [&](const Eventually& n) { n.child->collect_signals(set); },
                 [&](const auto& n) {  // And, Or, Until, Implies
                   n.left->collect_signals(set);
                   n.right->collect_signals(set);
                 },
             },
             node_);
}

// An absent value at t means the formula cannot be decided there yet, and no step is produced.
template <class T>
std::optional<Step<T>> NaiveOperator::robustness_naive(const RingBuffer<double>& history,
                                                       Duration t) const {
  const std::optional<T> value = value_at<T>(history, t);
  if (!value) return std::nullopt;
  return output_step(*value, t);
}

template <class T>
std::optional<T> NaiveOperator::value_at(const RingBuffer<double>& history, Duration t) const {
  using S = RobustnessSemantics<T>;
  using Value = std::optional<T>;
  // Both operands are evaluated before they are combined: an absent one makes the result
  // absent even where the other would decide it.
  const auto both = [&](const NaiveOperatorPtr& left, const NaiveOperatorPtr& right, auto combine) {
    const Value l = left->value_at<T>(history, t);
    const Value r = right->value_at<T>(history, t);
    if (!l || !r) return Value();
    return Value(combine(*l, *r));
  };
  return std::visit(Overloaded{
                        [&](const True&) { return Value(S::globally_identity()); },
                        [&](const False&) { return Value(S::eventually_identity()); },
                        [&](const GreaterThan& n) {
                          const std::optional<double> x = sample_at(history, n.signal, t);
                          if (!x) return Value();
                          // The margin is positive when the comparison holds. With a sample equal
                          // to the threshold, the margin is 0 and both strict comparisons fail.
                          return Value(comparison_value<T>(*x - n.value, *x > n.value));
                        },
                        [&](const LessThan& n) {
                          const std::optional<double> x = sample_at(history, n.signal, t);
                          if (!x) return Value();
                          return Value(comparison_value<T>(n.value - *x, *x < n.value));
                        },
                        [&](const Not& n) {
                          const Value v = n.child->value_at<T>(history, t);
                          if (!v) return Value();
                          return Value(S::negate(*v));
                        },
                        [&](const And& n) { return both(n.left, n.right, S::and_); },
                        [&](const Or& n) { return both(n.left, n.right, S::or_); },
                        [&](const Implies& n) {
                          // Implication is evaluated as not-left or right.
                          return both(n.left, n.right, [](const T& l, const T& r) {
                            return S::or_(S::negate(l), r);
                          });
                        },
                        [&](const Globally& n) {
                          return fold_window<T>(history, t, n.interval, *n.child, false);
                        },
                        [&](const Eventually& n) {
                          return fold_window<T>(history, t, n.interval, *n.child, true);
                        },
                        [&](const Until& n) {
                          // For each stored step s in [t + start, t + end], right at s is combined
                          // by and with left over every stored step from t to s, and the results
                          // are joined by or. Any absent operand makes the whole result absent. A
                          // window with no steps gives the or identity.
                          const Duration window_start = t + n.interval.start;
                          const Duration window_end = t + n.interval.end;
                          if (!window_covered(history, window_end)) return Value();
                          T accumulator = S::eventually_identity();
                          for (const Step<double>& candidate : history) {
                            const Duration s = candidate.timestamp;
                            if (s < window_start || window_end < s) continue;
                            const Value right = n.right->value_at<T>(history, s);
                            if (!right) return Value();
                            T phi = S::globally_identity();
                            for (const Step<double>& u : history) {
                              // The left operand ranges from t itself, not from the window start,
                              // up to s, with both ends included.
                              if (u.timestamp < t || s < u.timestamp) continue;
                              const Value left = n.left->value_at<T>(history, u.timestamp);
                              if (!left) return Value();
                              phi = S::and_(phi, *left);
                            }
                            accumulator = S::or_(accumulator, S::and_(phi, *right));
                          }
                          return Value(accumulator);
                        },
                    },
                    node_);
}

// Globally folds the child's values with and, and Eventually with or, over the stored steps in [t
// + interval.start, t + interval.end].
template <class T>
std::optional<T> NaiveOperator::fold_window(const RingBuffer<double>& history, Duration t,
                                            const TimeInterval& interval,
                                            const NaiveOperator& child, bool is_eventually) {
  using S = RobustnessSemantics<T>;
  const Duration window_start = t + interval.start;
  const Duration window_end = t + interval.end;
  if (!window_covered(history, window_end)) return std::nullopt;
  // The fold starts from the window's first value, so that a window of NaN values alone is NaN
  // as in the incremental operators; only an empty window gives the identity.
  std::optional<T> accumulator;
  // Every stored step inside the window counts, whatever its signal.
  for (const Step<double>& step : history) {
    // Both ends count. With t = 4 s and an interval of [1, 3], the steps at 5 s through 7 s are
    // folded.
    if (step.timestamp < window_start || window_end < step.timestamp) continue;
    const std::optional<T> value = child.value_at<T>(history, step.timestamp);
    if (!value) return std::nullopt;
    if (!accumulator) {
      accumulator = *value;
    } else {
      accumulator = is_eventually ? S::or_(*accumulator, *value) : S::and_(*accumulator, *value);
    }
  }
  // Only a window that holds no step at all gets here.
  if (!accumulator) return is_eventually ? S::eventually_identity() : S::globally_identity();
  return accumulator;
}

}  // namespace naive

namespace monitor {

namespace {

// Stops the run, since the naive tree has no node for comparing against another signal.
[[noreturn]] void variable_predicate_stop() {
  stop(
      "Variable predicates are not supported in the naive algorithm. Use Algorithm::Incremental "
      "instead.");
}

}  // namespace

// One level of frames per node depth plus one. A formula of depth 2 reserves 3 *
// naive_level_frames.
std::size_t naive_update_stack(const FormulaDefinition& formula) {
  // The tree is node for node the formula's, so its depth is the formula's.
  return (formula.depth() + 1) * naive_level_frames;
}

naive::NaiveOperator build_naive_formula(const FormulaDefinition& formula) {
  stack_guard::ensure();
  using F = FormulaDefinition;
  using Op = naive::NaiveOperator;
  const auto sub = [](const FormulaPtr& child) {
    return std::make_unique<Op>(build_naive_formula(*child));
  };
  // Left before right: the stop for a variable predicate comes from the leftmost one.
  const auto pair = [&](const FormulaPtr& left, const FormulaPtr& right) {
    naive::NaiveOperatorPtr l = sub(left);
    // Building l in its own statement fixes the order, since the two sub calls inside make_pair's
    // arguments could run in either order.
    return std::make_pair(std::move(l), sub(right));
  };
  return std::visit(naive::Overloaded{
                        [](const F::GreaterThan& n) {
                          return Op(Op::GreaterThan{n.signal, n.value});
                        },
                        [](const F::LessThan& n) {
                          return Op(Op::LessThan{n.signal, n.value});
                        },
                        [](const F::GreaterThanVar&) -> Op { variable_predicate_stop(); },
                        [](const F::LessThanVar&) -> Op { variable_predicate_stop(); },
                        [](const F::True&) { return Op(Op::True{}); },
                        [](const F::False&) { return Op(Op::False{}); },
                        [&](const F::And& n) {
                          auto [l, r] = pair(n.left, n.right);
                          return Op(Op::And{std::move(l), std::move(r)});
                        },
                        [&](const F::Or& n) {
                          auto [l, r] = pair(n.left, n.right);
                          return Op(Op::Or{std::move(l), std::move(r)});
                        },
                        [&](const F::Not& n) { return Op(Op::Not{sub(n.child)}); },
                        [&](const F::Implies& n) {
                          auto [l, r] = pair(n.left, n.right);
                          return Op(Op::Implies{std::move(l), std::move(r)});
                        },
                        [&](const F::Eventually& n) {
                          return Op(Op::Eventually{n.interval, sub(n.child)});
                        },
                        [&](const F::Globally& n) {
                          return Op(Op::Globally{n.interval, sub(n.child)});
                        },
                        [&](const F::Until& n) {
                          auto [l, r] = pair(n.left, n.right);
                          return Op(Op::Until{n.interval, std::move(l), std::move(r)});
                        },
                    },
                    formula.node());
}

}  // namespace monitor

template <class T>
StlFormula<T>::StlFormula(naive::NaiveOperator formula)
    : StlOperator<T>(false), formula_(std::move(formula)) {}

template <class T>
OperatorPtr<T> StlFormula<T>::clone() const {
  return std::make_unique<StlFormula<T>>(*this);
}

template <class T>
void StlFormula<T>::fmt(std::string& out) const {
  formula_.fmt(out);
}

template <class T>
SignalSet StlFormula<T>::get_signal_identifiers() {
  SignalSet set;
  formula_.collect_signals(set);
  return set;
}

// Stores the step, closes the previous step's open hold, and evaluates at most once per time, one
// full lookahead behind the newest step.
template <class T>
void StlFormula<T>::update(const Step<double>& in, Output& out) {
  // Taken before the step is stored: a formula whose lookahead overflows stops every update,
  // and storing first would grow the history without bound while nothing is ever output.
  const Duration lookahead = formula_.get_max_lookahead();

  if (!history_.empty()) {
    Step<double>& last = history_.back();
    // Only an open hold is closed, and only by a strictly later step; a step at the same time
    // leaves it open.
    if (last.hold_until.is_open_end() && last.timestamp < in.timestamp) {
      last.hold_until = in.timestamp;
    }
  }
  history_.push_back(in);

  // With a lookahead of 5 s, a step at 12 s evaluates time 7 s. When checked_sub yields nothing,
  // no time is evaluated and the history is not pruned.
  const std::optional<Duration> t = checked_sub(in.timestamp, lookahead);
  // Several steps at one timestamp give the same t, and only the first one that gets a value
  // outputs it.
  if (!t || last_evaluated_ == t) return;
  std::optional<Step<T>> value = formula_.robustness_naive<T>(history_, *t);
  // Pruning comes after evaluation, so that the window for t is still whole while it is evaluated.
  history_.prune(lookahead);
  // last_evaluated_ stays unchanged here, so a later step at the same timestamp tries t again.
  if (!value) return;
  last_evaluated_ = *t;
  out.push_back(*value);
}

// Both ends of the reach are the whole lookahead, since every output trails its input by exactly
// that much.
template <class T>
Reach StlFormula<T>::reach() const {
  const Duration lookahead = formula_.get_max_lookahead();
  return {lookahead, lookahead};
}

template <class T>
void StlFormula<T>::reset() {
  history_.clear();
  last_evaluated_.reset();
}

// Counts the history's capacity, not just its stored steps, so the figure includes the room
// reserved for steps.
template <class T>
std::size_t StlFormula<T>::total_size() const {
  return history_.capacity() * sizeof(Step<double>) + formula_.total_size() + sizeof(*this);
}

template std::optional<Step<bool>> naive::NaiveOperator::robustness_naive<bool>(
    const RingBuffer<double>&, Duration) const;
template std::optional<Step<double>> naive::NaiveOperator::robustness_naive<double>(
    const RingBuffer<double>&, Duration) const;
template std::optional<Step<RobustnessInterval>>
naive::NaiveOperator::robustness_naive<RobustnessInterval>(const RingBuffer<double>&,
                                                           Duration) const;
// Instantiated for the three value types, each of which has a comparison_value specialisation
// above.
template class StlFormula<bool>;
template class StlFormula<double>;
template class StlFormula<RobustnessInterval>;

}  // namespace korvo
