// The formula as data: the tree the parser and the Python builders produce and the monitor
// builder turns into an operator tree.
//
// `FormulaDefinition` is a tagged union of 13 node kinds; each node owns its children and
// holds interned names. Nodes are made through the factory functions, which also record the
// node's depth so that callers can enforce `max_formula_depth` in constant time. `fmt` prints
// the canonical display form ("(a > 1) ∧ (¬(b < 2))"), which is not the parser's input
// language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/signal_set.hpp"
#include "korvo/stack_guard.hpp"

namespace korvo {

// Every formula tree has at most this many nodes on its longest root-to-leaf path. The parser
// and the Python builders refuse deeper formulas. The recursive operations on a tree (copy,
// print, operator building, update) also check the calling thread's stack (stack_guard.hpp),
// so a thread with a small stack refuses a depth it cannot hold; destruction is iterative.
inline constexpr std::size_t max_formula_depth = 1000;

class FormulaDefinition;
using FormulaPtr = std::unique_ptr<FormulaDefinition>;

class FormulaDefinition final : public SignalIdentifier {
 public:
  struct GreaterThan {
    Name signal;
    double value;
  };
  struct LessThan {
    Name signal;
    double value;
  };
  struct GreaterThanVar {
    Name signal;
    Name variable;
  };
  struct LessThanVar {
    Name signal;
    Name variable;
  };
  struct True {};
  struct False {};
  struct And {
    FormulaPtr left, right;
  };
  struct Or {
    FormulaPtr left, right;
  };
  struct Not {
    FormulaPtr child;
  };
  struct Implies {
    FormulaPtr left, right;
  };
  struct Eventually {
    TimeInterval interval;
    FormulaPtr child;
  };
  struct Globally {
    TimeInterval interval;
    FormulaPtr child;
  };
  struct Until {
    TimeInterval interval;
    FormulaPtr left, right;
  };

  // Alternatives in the order of the kinds (index() gives the kind number 0..12).
  using Node = std::variant<GreaterThan, LessThan, GreaterThanVar, LessThanVar, True, False, And,
                            Or, Not, Implies, Eventually, Globally, Until>;

  static FormulaPtr greater_than(Name signal, double value);
  static FormulaPtr less_than(Name signal, double value);
  static FormulaPtr greater_than_var(Name signal, Name variable);
  static FormulaPtr less_than_var(Name signal, Name variable);
  static FormulaPtr true_();
  static FormulaPtr false_();
  static FormulaPtr and_(FormulaPtr left, FormulaPtr right);
  static FormulaPtr or_(FormulaPtr left, FormulaPtr right);
  static FormulaPtr not_(FormulaPtr child);
  static FormulaPtr implies(FormulaPtr left, FormulaPtr right);
  static FormulaPtr eventually(TimeInterval interval, FormulaPtr child);
  static FormulaPtr globally(TimeInterval interval, FormulaPtr child);
  static FormulaPtr until(TimeInterval interval, FormulaPtr left, FormulaPtr right);

  const Node& node() const { return node_; }
  // Nodes on the longest path from this node to a leaf (a leaf has depth 1).
  std::size_t depth() const { return depth_; }

  // Deep copy; names are shared references to the same interned texts. Throws StackExhausted
  // (and copies nothing) where the thread's stack cannot hold the depth.
  FormulaPtr clone() const;
  // Appends the printed form; throws StackExhausted where the stack cannot hold the depth,
  // with part of the text appended.
  void fmt(std::string& out) const;
  std::string to_string() const;
  // The signals of every comparison node (variable names excluded).
  SignalSet get_signal_identifiers() override;
  SignalSet signal_identifiers() const;

  explicit FormulaDefinition(Node node);
  // Iterative: no depth of tree overflows the stack on destruction.
  ~FormulaDefinition() override;
  FormulaDefinition(const FormulaDefinition&) = delete;
  FormulaDefinition& operator=(const FormulaDefinition&) = delete;

 private:
  Node node_;
  std::size_t depth_;
};

// Adds the signal of every comparison node in the tree, left subtree before right. Throws
// StackExhausted where the stack cannot hold the depth.
void collect_signals(const FormulaDefinition& formula, SignalSet& set);

}  // namespace korvo
