/*
 * Implements the brute-force evaluator: Trace keeps each signal's samples ascending and answers
 * zero-order-hold lookups, and TextbookEvaluator walks the formula tree with std::visit.
 * breakpoints_of derives each node's change times from its children's, and compute<V> evaluates a
 * node at one time while value<V> memoises results per node and time. Both caches are keyed by
 * node address, so the formula must not move while an evaluator lives. One template, instantiated
 * over the two Lattice specialisations, serves robustness (double) and truth (bool). The free
 * functions build a fresh evaluator per call, so nothing is cached between calls.
 */
#include "textbook.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "korvo/text_forms.hpp"
#include "same_value.hpp"

namespace korvo::testing {

namespace {

using F = FormulaDefinition;

// Merges the lambdas below into one visitor; a node kind with no matching call operator makes
// std::visit fail to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The two value lattices of the textbook semantics.
template <class V>
struct Lattice;

// Robustness uses lattice_min and lattice_max rather than std::min and std::max, so a NaN operand
// is ignored and -0 ranks below +0. greater and less give the signed distance to the threshold,
// e.g. x = 3 against c = 1 gives 2 for x > c and -2 for x < c.
template <>
struct Lattice<double> {
  static double and_(double a, double b) { return lattice_min(a, b); }
  static double or_(double a, double b) { return lattice_max(a, b); }
  static double negate(double a) { return -a; }
  static double top() { return std::numeric_limits<double>::infinity(); }
  static double bottom() { return -std::numeric_limits<double>::infinity(); }
  static double greater(double x, double c) { return x - c; }
  static double less(double x, double c) { return c - x; }
};

// Truth uses the boolean operators and strict comparisons, so a value exactly on the threshold is
// false while its robustness is 0.
template <>
struct Lattice<bool> {
  static bool and_(bool a, bool b) { return a && b; }
  static bool or_(bool a, bool b) { return a || b; }
  static bool negate(bool a) { return !a; }
  static bool top() { return true; }
  static bool bottom() { return false; }
  static bool greater(double x, double c) { return x > c; }
  static bool less(double x, double c) { return x < c; }
};

// Appends s - by for each s, skipping any s for which checked_sub yields no value; this is how
// negative times are dropped. E.g. times {0, 3} shifted by 1 append only 2. out is never cleared.
void append_shifted(std::vector<Duration>& out, const std::vector<Duration>& times, Duration by) {
  for (Duration s : times) {
    if (std::optional<Duration> u = checked_sub(s, by)) out.push_back(*u);
  }
}

// inside() and the upper_bound searches below depend on this ascending, duplicate-free order.
void sort_unique(std::vector<Duration>& times) {
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
}

// The breakpoints of `times` in (from, to], in order.
std::pair<std::vector<Duration>::const_iterator, std::vector<Duration>::const_iterator> inside(
    const std::vector<Duration>& times, Duration from, Duration to) {
  // upper_bound on from leaves from itself out, since callers read the value at the window start
  // separately. E.g. times {1, 2, 3} with from 1 and to 2 give just {2}; to itself is kept,
  // matching a closed window end.
  auto first = std::upper_bound(times.begin(), times.end(), from);
  auto last = std::upper_bound(first, times.end(), to);
  return {first, last};
}

}  // namespace

Trace& Trace::add(std::string_view signal, Duration time, double value) {
  auto it = signals.find(signal);
  if (it == signals.end())
    it = signals.emplace(std::string(signal), std::vector<TraceSample>{}).first;
  // Equal times are rejected too, keeping each list strictly ascending for value_at's search; on
  // throw the list is unchanged.
  if (!it->second.empty() && it->second.back().time >= time) {
    throw std::invalid_argument("samples of " + std::string(signal) + " must ascend in time");
  }
  it->second.push_back({time, value});
  return *this;
}

Trace& Trace::add(std::string_view signal, double seconds, double value) {
  return add(signal, Duration::from_secs_f64(seconds), value);
}

double Trace::value_at(std::string_view signal, Duration t) const {
  auto it = signals.find(signal);
  if (it != signals.end()) {
    const std::vector<TraceSample>& samples = it->second;
    // Finds the first sample strictly after t; the one before it is the last at or before t, so a
    // sample exactly at t already holds. E.g. with samples at 0 and 1 and t = 1, after is end and
    // the sample at 1 is returned.
    auto after = std::upper_bound(samples.begin(), samples.end(), t,
                                  [](Duration d, const TraceSample& s) { return d < s.time; });
    if (after != samples.begin()) return std::prev(after)->value;
  }
  // Reached both for a signal the trace lacks and for t before its first sample.
  throw std::out_of_range("signal " + std::string(signal) + " has no sample at or before " +
                          debug_duration(t));
}

std::size_t Trace::sample_count() const {
  std::size_t n = 0;
  for (const auto& [name, samples] : signals) n += samples.size();
  return n;
}

// Builds the node's list from its children's recursively and caches it by node address; later
// calls return the cached list. The returned reference stays valid while the evaluator lives,
// since std::map insertions never invalidate references to elements.
const std::vector<Duration>& TextbookEvaluator::breakpoints_of(const FormulaDefinition& node) {
  if (auto it = breakpoints_.find(&node); it != breakpoints_.end()) return it->second;
  std::vector<Duration> times;
  // A comparison contributes every sample time of its signal; a signal missing from the trace
  // contributes none, as do True and False.
  auto signal_times = [&](Name signal) {
    if (auto it = trace_.signals.find(signal.view()); it != trace_.signals.end()) {
      for (const TraceSample& s : it->second) times.push_back(s.time);
    }
  };
  // Concatenates both children's lists; the sort_unique at the end removes duplicates.
  auto both = [&](const F& left, const F& right) {
    const std::vector<Duration>& l = breakpoints_of(left);
    times = l;
    const std::vector<Duration>& r = breakpoints_of(right);
    times.insert(times.end(), r.begin(), r.end());
  };
  std::visit(Overloaded{
                 [&](const F::GreaterThan& n) { signal_times(n.signal); },
                 [&](const F::LessThan& n) { signal_times(n.signal); },
                 [&](const F::GreaterThanVar& n) { signal_times(n.signal); },
                 [&](const F::LessThanVar& n) { signal_times(n.signal); },
                 [&](const F::True&) {},
                 [&](const F::False&) {},
                 [&](const F::And& n) { both(*n.left, *n.right); },
                 [&](const F::Or& n) { both(*n.left, *n.right); },
                 [&](const F::Implies& n) { both(*n.left, *n.right); },
                 [&](const F::Not& n) { times = breakpoints_of(*n.child); },
                 [&](const F::Eventually& n) {
                   // The window operators add s - a and s - b but not s itself. E.g. F[1, 2] over
                   // child breakpoints {0, 3} drops -1 and -2 and keeps 2 and 1, sorted to {1, 2}.
                   const std::vector<Duration>& c = breakpoints_of(*n.child);
                   append_shifted(times, c, n.interval.start);
                   append_shifted(times, c, n.interval.end);
                 },
                 [&](const F::Globally& n) {
                   const std::vector<Duration>& c = breakpoints_of(*n.child);
                   append_shifted(times, c, n.interval.start);
                   append_shifted(times, c, n.interval.end);
                 },
                 [&](const F::Until& n) {
                   both(*n.left, *n.right);
                   // The copy is needed because append_shifted pushes into times; iterating times
                   // itself while pushing could reallocate it under the loop.
                   const std::vector<Duration> children = times;
                   append_shifted(times, children, n.interval.start);
                   append_shifted(times, children, n.interval.end);
                 },
             },
             node.node());
  sort_unique(times);
  // The list is moved into the cache, and the returned reference points into the map.
  return breakpoints_[&node] = std::move(times);
}

template <class V>
V TextbookEvaluator::value(const FormulaDefinition& node, Duration t) {
  // Chooses the memo map at compile time by V; the lambda is invoked at once and returns a
  // reference, so cache is the member itself.
  auto& cache = [this]() -> auto& {
    if constexpr (std::is_same_v<V, double>) {
      return robustness_memo_;
    } else {
      return truth_memo_;
    }
  }
  ();
  const std::pair<const FormulaDefinition*, Duration> key{&node, t};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Computed before emplace: compute recurses through value on child nodes, which inserts into the
  // same map, and an exception leaves no entry for this key.
  const V v = compute<V>(node, t);
  cache.emplace(key, v);
  return v;
}

template <class V>
V TextbookEvaluator::compute(const FormulaDefinition& node, Duration t) {
  using L = Lattice<V>;
  // sup (F) or inf (G) of `child` over [t + a, t + b]: the value held at the window start and
  // the values from each child breakpoint inside the window.
  auto window = [&](const F& child, const TimeInterval& interval, bool sup) -> V {
    const Duration wa = t + interval.start;
    const Duration wb = t + interval.end;
    // An empty window yields the identity of the fold: -inf or false for F, +inf or true for G.
    V acc = sup ? L::bottom() : L::top();
    if (wa > wb) return acc;
    // The value at wa covers whatever is held on entering the window, and each child breakpoint in
    // (wa, wb] adds the value that starts there. As the child is piecewise constant and
    // right-continuous, these are all its values on the window. E.g. F[2, 3] at 0 with x = 1 from
    // 0 and -1 from 2 reads only x at 2, so the old 1 is hidden.
    acc = value<V>(child, wa);
    auto [first, last] = inside(breakpoints_of(child), wa, wb);
    for (auto it = first; it != last; ++it) {
      const V v = value<V>(child, *it);
      acc = sup ? L::or_(acc, v) : L::and_(acc, v);
    }
    return acc;
  };
  return std::visit(Overloaded{
                        [&](const F::GreaterThan& n) {
                          return L::greater(trace_.value_at(n.signal.view(), t), n.value);
                        },
                        [&](const F::LessThan& n) {
                          return L::less(trace_.value_at(n.signal.view(), t), n.value);
                        },
                        [&](const F::GreaterThanVar&) -> V {
                          // breakpoints_of still accepts variable predicates; only their values
                          // are refused.
                          throw std::invalid_argument("variable predicates are not evaluated");
                        },
                        [&](const F::LessThanVar&) -> V {
                          throw std::invalid_argument("variable predicates are not evaluated");
                        },
                        [&](const F::True&) { return L::top(); },
                        [&](const F::False&) { return L::bottom(); },
                        [&](const F::And& n) {
                          // The left side is stored first so it always runs before the right, as
                          // C++ leaves argument order unspecified; this fixes which exception
                          // surfaces when both sides throw.
                          const V l = value<V>(*n.left, t);
                          return L::and_(l, value<V>(*n.right, t));
                        },
                        [&](const F::Or& n) {
                          const V l = value<V>(*n.left, t);
                          return L::or_(l, value<V>(*n.right, t));
                        },
                        [&](const F::Implies& n) {
                          const V l = value<V>(*n.left, t);
                          // max(-l, r): e.g. l = 2 and r = -1 give max(-2, -1) = -1.
                          return L::or_(L::negate(l), value<V>(*n.right, t));
                        },
                        [&](const F::Not& n) { return L::negate(value<V>(*n.child, t)); },
                        [&](const F::Eventually& n) { return window(*n.child, n.interval, true); },
                        [&](const F::Globally& n) { return window(*n.child, n.interval, false); },
                        [&](const F::Until& n) {
                          const Duration wa = t + n.interval.start;
                          const Duration wb = t + n.interval.end;
                          // Until is a sup, so an empty window gives -inf or false.
                          V acc = L::bottom();
                          if (wa > wb) return acc;
                          // Candidates: the window start and every breakpoint of either side inside
                          // it; the left prefix over [t, t'] folds the left values from t and its
                          // breakpoints in (t, t'].
                          std::vector<Duration> candidates{wa};
                          // These are references into breakpoints_, which stay valid while value()
                          // recurses and fills the caches.
                          const std::vector<Duration>& left_times = breakpoints_of(*n.left);
                          const std::vector<Duration>& right_times = breakpoints_of(*n.right);
                          auto [lf, ll] = inside(left_times, wa, wb);
                          auto [rf, rl] = inside(right_times, wa, wb);
                          candidates.insert(candidates.end(), lf, ll);
                          candidates.insert(candidates.end(), rf, rl);
                          sort_unique(candidates);
                          // The prefix covers [t, t'], not just the window, so it starts from the
                          // left side's value at t even when a > 0.
                          V prefix = value<V>(*n.left, t);
                          // Because candidates ascend, next_left passes over the left breakpoints
                          // after t only once in all, folding each in as soon as it is at or
                          // before the current candidate; prefix is then the inf of the left side
                          // over [t, c].
                          auto next_left =
                              std::upper_bound(left_times.begin(), left_times.end(), t);
                          for (Duration c : candidates) {
                            // The <= includes t' itself. E.g. if x > 0 drops to -2 at 1.5 just as
                            // y > 0 rises to 1, the candidate 1.5 scores min(-2, 1) = -2, not 1.
                            for (; next_left != left_times.end() && *next_left <= c; ++next_left) {
                              prefix = L::and_(prefix, value<V>(*n.left, *next_left));
                            }
                            // Each candidate scores the min of the prefix and the right side
                            // there; the best score wins.
                            acc = L::or_(acc, L::and_(prefix, value<V>(*n.right, c)));
                          }
                          return acc;
                        },
                    },
                    node.node());
}

// The memos persist across calls, so evaluating many times reuses subformula results.
double TextbookEvaluator::robustness(Duration t) { return value<double>(formula_, t); }

bool TextbookEvaluator::truth(Duration t) { return value<bool>(formula_, t); }

// Each call builds a new evaluator, so no cached breakpoints or values carry over between calls.
double textbook_robustness(const FormulaDefinition& formula, const Trace& trace, Duration t) {
  return TextbookEvaluator(formula, trace).robustness(t);
}

bool textbook_truth(const FormulaDefinition& formula, const Trace& trace, Duration t) {
  return TextbookEvaluator(formula, trace).truth(t);
}

std::vector<Duration> textbook_breakpoints(const FormulaDefinition& formula, const Trace& trace) {
  return TextbookEvaluator(formula, trace).breakpoints();
}

}  // namespace korvo::testing
