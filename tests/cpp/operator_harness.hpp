// Checking incremental operator trees against the textbook evaluator (textbook.hpp).
//
// - `build_test_tree<T, EAGER, ROSI>` turns a formula into the operator tree of one mode, the
//   way the monitor builds it (implication as Or of Not), and fills its signal sets.
// - `feed_trace` feeds samples in time order and records every output and the latest value
//   per timestamp.
// - `random_formula` and `random_trace` make small seeded cases whose thresholds, window bounds
//   and sample times sit on shared grids, so ties and changes exactly at window ends are common;
//   some samples of 0 are -0, so robustness meets both zeros.
// - `check_delayed`, `check_eager` and `check_rosi` run one case in one mode and compare every
//   output with the textbook value, bit for bit (same_value.hpp: the sign of zero is a bit, any
//   NaN equals any NaN); on failure they describe the case so that it can be run again (formula
//   text the parser reads, samples in feeding order, the time and both values), and also the
//   smallest failing case `minimise_case` finds.
//
// Everything is header-only so that a test instantiates only the operators it uses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/formula_definition.hpp"
#include "korvo/interner.hpp"
#include "korvo/operator.hpp"
#include "korvo/operators/atomic_operators.hpp"
#include "korvo/operators/binary_operators.hpp"
#include "korvo/operators/not_operator.hpp"
#include "korvo/operators/unary_temporal_operators.hpp"
#include "korvo/operators/until_operator.hpp"
#include "korvo/parser.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"
#include "korvo/stop.hpp"
#include "korvo/text_forms.hpp"
#include "same_value.hpp"
#include "textbook.hpp"

namespace korvo::testing {

// ---- formulas --------------------------------------------------------------------------

// Parses formula text; throws std::invalid_argument with the parse error.
inline FormulaPtr parse_test_formula(std::string_view text) {
  ParseResult result = parse_formula(text);
  if (auto* error = std::get_if<ParseError>(&result)) {
    throw std::invalid_argument(error->fmt() + " in " + std::string(text));
  }
  return std::move(std::get<FormulaPtr>(result));
}

namespace harness_detail {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

inline std::string seconds_text(Duration d) { return plain_number(d.as_secs_f64()); }

inline void write_source(std::string& out, const FormulaDefinition& f) {
  using F = FormulaDefinition;
  auto binary = [&](const F& l, std::string_view sign, const F& r) {
    out += '(';
    write_source(out, l);
    out += ") ";
    out += sign;
    out += " (";
    write_source(out, r);
    out += ')';
  };
  auto interval = [&](const TimeInterval& i) {
    out += '[' + seconds_text(i.start) + ", " + seconds_text(i.end) + ']';
  };
  std::visit(Overloaded{
                 [&](const F::GreaterThan& n) {
                   out += std::string(n.signal.view()) + " > " + plain_number(n.value);
                 },
                 [&](const F::LessThan& n) {
                   out += std::string(n.signal.view()) + " < " + plain_number(n.value);
                 },
                 [&](const F::GreaterThanVar& n) {
                   out += std::string(n.signal.view()) + " > $" + std::string(n.variable.view());
                 },
                 [&](const F::LessThanVar& n) {
                   out += std::string(n.signal.view()) + " < $" + std::string(n.variable.view());
                 },
                 [&](const F::True&) { out += "true"; },
                 [&](const F::False&) { out += "false"; },
                 [&](const F::And& n) { binary(*n.left, "&&", *n.right); },
                 [&](const F::Or& n) { binary(*n.left, "||", *n.right); },
                 [&](const F::Implies& n) { binary(*n.left, "->", *n.right); },
                 [&](const F::Not& n) {
                   out += "!(";
                   write_source(out, *n.child);
                   out += ')';
                 },
                 [&](const F::Eventually& n) {
                   out += 'F';
                   interval(n.interval);
                   out += '(';
                   write_source(out, *n.child);
                   out += ')';
                 },
                 [&](const F::Globally& n) {
                   out += 'G';
                   interval(n.interval);
                   out += '(';
                   write_source(out, *n.child);
                   out += ')';
                 },
                 [&](const F::Until& n) {
                   out += '(';
                   write_source(out, *n.left);
                   out += ") U";
                   interval(n.interval);
                   out += " (";
                   write_source(out, *n.right);
                   out += ')';
                 },
             },
             f.node());
}

}  // namespace harness_detail

// The formula in the input language of the parser (the printed form is not), fully
// parenthesised: "(x > 0) && (F[0, 1](!(y < 0.5)))".
inline std::string formula_source(const FormulaDefinition& formula) {
  std::string out;
  harness_detail::write_source(out, formula);
  return out;
}

// ---- operator trees --------------------------------------------------------------------

namespace harness_detail {

template <class T, bool EAGER, bool ROSI, bool TEMPORAL>
OperatorPtr<T> build_node(const FormulaDefinition& f, Path path = Path::Road) {
  using F = FormulaDefinition;
  auto atomic = [](Predicate p) -> OperatorPtr<T> {
    return std::make_unique<Atomic<T>>(std::move(p));
  };
  auto temporal_only = [](const char* kind) {
    if constexpr (!TEMPORAL) {
      throw std::invalid_argument(std::string(kind) + " is not a pointwise operator");
    }
  };
  return std::visit(
      Overloaded{
          [&](const F::GreaterThan& n) {
            return atomic(Predicate::greater_than(n.signal, n.value));
          },
          [&](const F::LessThan& n) { return atomic(Predicate::less_than(n.signal, n.value)); },
          [&](const F::GreaterThanVar&) -> OperatorPtr<T> {
            throw std::invalid_argument("variable predicates are not built for tests");
          },
          [&](const F::LessThanVar&) -> OperatorPtr<T> {
            throw std::invalid_argument("variable predicates are not built for tests");
          },
          [&](const F::True&) { return atomic(Predicate::true_()); },
          [&](const F::False&) { return atomic(Predicate::false_()); },
          [&](const F::And& n) -> OperatorPtr<T> {
            auto left = build_node<T, EAGER, ROSI, TEMPORAL>(*n.left, path);
            return std::make_unique<And<T, EAGER, ROSI>>(
                std::move(left), build_node<T, EAGER, ROSI, TEMPORAL>(*n.right, path), path);
          },
          [&](const F::Or& n) -> OperatorPtr<T> {
            auto left = build_node<T, EAGER, ROSI, TEMPORAL>(*n.left, path);
            return std::make_unique<Or<T, EAGER, ROSI>>(
                std::move(left), build_node<T, EAGER, ROSI, TEMPORAL>(*n.right, path), path);
          },
          [&](const F::Implies& n) -> OperatorPtr<T> {
            auto left =
                std::make_unique<Not<T>>(build_node<T, EAGER, ROSI, TEMPORAL>(*n.left, path));
            return std::make_unique<Or<T, EAGER, ROSI>>(
                std::move(left), build_node<T, EAGER, ROSI, TEMPORAL>(*n.right, path), path);
          },
          [&](const F::Not& n) -> OperatorPtr<T> {
            return std::make_unique<Not<T>>(build_node<T, EAGER, ROSI, TEMPORAL>(*n.child, path));
          },
          [&](const F::Eventually& n) -> OperatorPtr<T> {
            temporal_only("F");
            if constexpr (TEMPORAL) {
              return std::make_unique<Eventually<T, EAGER, ROSI>>(
                  n.interval, build_node<T, EAGER, ROSI, TEMPORAL>(*n.child, path), path);
            }
            return nullptr;
          },
          [&](const F::Globally& n) -> OperatorPtr<T> {
            temporal_only("G");
            if constexpr (TEMPORAL) {
              return std::make_unique<Globally<T, EAGER, ROSI>>(
                  n.interval, build_node<T, EAGER, ROSI, TEMPORAL>(*n.child, path), path);
            }
            return nullptr;
          },
          [&](const F::Until& n) -> OperatorPtr<T> {
            temporal_only("U");
            if constexpr (TEMPORAL) {
              auto left = build_node<T, EAGER, ROSI, TEMPORAL>(*n.left, path);
              return std::make_unique<Until<T, EAGER, ROSI>>(
                  n.interval, std::move(left), build_node<T, EAGER, ROSI, TEMPORAL>(*n.right, path),
                  path);
            }
            return nullptr;
          },
      },
      f.node());
}

}  // namespace harness_detail

// The operator tree of `formula` in one mode (delayed: neither flag), with its signal sets
// filled as the monitor build fills them; every operator with a road asked for `path`. Throws
// std::invalid_argument for variable predicates.
template <class T, bool EAGER, bool ROSI>
OperatorPtr<T> build_test_tree(const FormulaDefinition& formula, Path path = Path::Road) {
  OperatorPtr<T> root = harness_detail::build_node<T, EAGER, ROSI, true>(formula, path);
  root->get_signal_identifiers();
  return root;
}

// The same for formulas without temporal operators; instantiates no temporal operator, so it
// links without them. Throws std::invalid_argument for F, G and U.
template <class T, bool EAGER, bool ROSI>
OperatorPtr<T> build_pointwise_test_tree(const FormulaDefinition& formula) {
  OperatorPtr<T> root = harness_detail::build_node<T, EAGER, ROSI, false>(formula);
  root->get_signal_identifiers();
  return root;
}

// Tree builders for the checkers: every operator, or the pointwise ones only (for tests that
// must link without the temporal operators).
struct AllOperators {
  template <class T, bool EAGER, bool ROSI>
  static OperatorPtr<T> build(const FormulaDefinition& formula) {
    return build_test_tree<T, EAGER, ROSI>(formula);
  }
};
struct PointwiseOperators {
  template <class T, bool EAGER, bool ROSI>
  static OperatorPtr<T> build(const FormulaDefinition& formula) {
    return build_pointwise_test_tree<T, EAGER, ROSI>(formula);
  }
};

// ---- samples and feeding ---------------------------------------------------------------

// One sample written as in a table: signal, value, time in seconds.
struct SampleSpec {
  std::string_view signal;
  double value;
  double at;
};

inline Step<double> input_step(std::string_view signal, double value, Duration at) {
  return Step<double>{intern(signal), value, at, Duration::open_end()};
}

// Input steps in the order given.
inline std::vector<Step<double>> inputs_of(const std::vector<SampleSpec>& samples) {
  std::vector<Step<double>> inputs;
  for (const SampleSpec& s : samples) {
    inputs.push_back(input_step(s.signal, s.value, Duration::from_secs_f64(s.at)));
  }
  return inputs;
}

// Every sample of the trace as an input step, in time order; samples of one time in signal-name
// order.
inline std::vector<Step<double>> feeding_order(const Trace& trace) {
  std::vector<Step<double>> inputs;
  for (const auto& [signal, samples] : trace.signals) {
    for (const TraceSample& s : samples) inputs.push_back(input_step(signal, s.value, s.time));
  }
  std::stable_sort(inputs.begin(), inputs.end(), [](const Step<double>& a, const Step<double>& b) {
    return a.timestamp < b.timestamp;
  });
  return inputs;
}

// The trace the input steps describe; throws std::invalid_argument when a signal's steps do
// not ascend.
inline Trace trace_of(const std::vector<Step<double>>& inputs) {
  Trace trace;
  for (const Step<double>& s : inputs) trace.add(s.signal.view(), s.timestamp, s.value);
  return trace;
}

// "x=-2@0 y=0@0 x=1@2.5" and, for a test table, "{{"x", -2, 0}, {"y", 0, 0}, ...}".
inline std::string describe_inputs(const std::vector<Step<double>>& inputs) {
  std::string plain;
  std::string table = "{";
  for (const Step<double>& s : inputs) {
    const std::string name(s.signal.view());
    const std::string value = plain_number(s.value);
    const std::string at = harness_detail::seconds_text(s.timestamp);
    if (!plain.empty()) {
      plain += ' ';
      table += ", ";
    }
    plain += name + '=' + value + '@' + at;
    table += "{\"" + name + "\", " + value + ", " + at + '}';
  }
  return plain + "\n    as a table: " + table + '}';
}

template <class T>
struct FeedRecord {
  // outputs[i]: what the update with the i-th input step returned, in order.
  std::vector<std::vector<Step<T>>> outputs;
  // The latest value output for each timestamp.
  std::map<Duration, T> latest;
};

// Feeds every input step through `update`, in order.
template <class T>
FeedRecord<T> feed_trace(StlOperator<T>& op, const std::vector<Step<double>>& inputs) {
  FeedRecord<T> record;
  for (const Step<double>& in : inputs) {
    std::vector<Step<T>>& out = record.outputs.emplace_back();
    op.update(in, out);
    for (const Step<T>& s : out) record.latest.insert_or_assign(s.timestamp, s.value);
  }
  return record;
}

template <class T>
FeedRecord<T> feed_trace(StlOperator<T>& op, const Trace& trace) {
  return feed_trace(op, feeding_order(trace));
}

// ---- random cases ----------------------------------------------------------------------

// Which operators a random formula may hold; comparisons are always allowed.
struct FormulaKinds {
  bool eventually = true;
  bool globally = true;
  bool until = false;
  bool and_ = true;
  bool or_ = true;
  bool not_ = true;
  bool implies = false;
};

struct FormulaOptions {
  FormulaKinds kinds;
  // Nodes on the longest root-to-leaf path, the comparison included.
  int max_depth = 4;
  // Chance that a node above the depth limit is a comparison anyway.
  double leaf_probability = 0.25;
  // How many times as likely as each other allowed kind an Until is.
  int until_weight = 1;
  std::vector<std::string> signals{"x", "y"};
  std::vector<double> thresholds{-1, -0.5, 0, 0.5, 1};
  // Window bounds in seconds; each window takes two of them, the smaller as its start.
  std::vector<double> bounds{0, 0.5, 1, 1.5, 2};
};

struct TraceOptions {
  std::vector<std::string> signals{"x", "y"};
  // Sample times after time 0, at which every signal has a sample.
  int length = 12;
  // Seconds between grid points; every sample time is a grid point.
  double grid = 0.25;
  // Grid steps between successive sample times: 1 to this.
  int max_gap = 4;
  // Chance that a sample time has a sample of every signal instead of one.
  double all_signals_probability = 0.3;
  // Thresholds are among these, so samples often hit them.
  std::vector<double> values{-2, -1.5, -1, -0.5, 0, 0.5, 1, 1.5, 2};
  // The share of samples drawn as 0 that are -0 instead: against a threshold of 0, x > 0 gives
  // -0 for them and +0 for the others, so folds meet both zeros.
  double negative_zero_share = 1.0 / 3;
};

namespace harness_detail {

template <class V>
const V& pick(std::mt19937_64& rng, const std::vector<V>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

inline bool chance(std::mt19937_64& rng, double p) {
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p;
}

inline FormulaPtr random_node(std::mt19937_64& rng, const FormulaOptions& o, int depth) {
  using F = FormulaDefinition;
  enum class Kind { Eventually, Globally, Until, And, Or, Not, Implies };
  std::vector<Kind> kinds;
  if (o.kinds.eventually) kinds.push_back(Kind::Eventually);
  if (o.kinds.globally) kinds.push_back(Kind::Globally);
  if (o.kinds.until)
    kinds.insert(kinds.end(), static_cast<std::size_t>(std::max(1, o.until_weight)), Kind::Until);
  if (o.kinds.and_) kinds.push_back(Kind::And);
  if (o.kinds.or_) kinds.push_back(Kind::Or);
  if (o.kinds.not_) kinds.push_back(Kind::Not);
  if (o.kinds.implies) kinds.push_back(Kind::Implies);
  if (depth <= 1 || kinds.empty() || chance(rng, o.leaf_probability)) {
    const Name signal = intern(pick(rng, o.signals));
    const bool greater = chance(rng, 0.5);
    const double threshold = pick(rng, o.thresholds);
    return greater ? F::greater_than(signal, threshold) : F::less_than(signal, threshold);
  }
  auto interval = [&] {
    const double a = pick(rng, o.bounds);
    const double b = pick(rng, o.bounds);
    return TimeInterval{Duration::from_secs_f64(std::min(a, b)),
                        Duration::from_secs_f64(std::max(a, b))};
  };
  // Every draw is its own statement, so the case does not depend on argument evaluation order.
  switch (pick(rng, kinds)) {
    case Kind::Eventually: {
      const TimeInterval i = interval();
      return F::eventually(i, random_node(rng, o, depth - 1));
    }
    case Kind::Globally: {
      const TimeInterval i = interval();
      return F::globally(i, random_node(rng, o, depth - 1));
    }
    case Kind::Until: {
      const TimeInterval i = interval();
      FormulaPtr left = random_node(rng, o, depth - 1);
      return F::until(i, std::move(left), random_node(rng, o, depth - 1));
    }
    case Kind::And: {
      FormulaPtr left = random_node(rng, o, depth - 1);
      return F::and_(std::move(left), random_node(rng, o, depth - 1));
    }
    case Kind::Or: {
      FormulaPtr left = random_node(rng, o, depth - 1);
      return F::or_(std::move(left), random_node(rng, o, depth - 1));
    }
    case Kind::Not:
      return F::not_(random_node(rng, o, depth - 1));
    case Kind::Implies: {
      FormulaPtr left = random_node(rng, o, depth - 1);
      return F::implies(std::move(left), random_node(rng, o, depth - 1));
    }
  }
  return nullptr;
}

}  // namespace harness_detail

inline FormulaPtr random_formula(std::mt19937_64& rng, const FormulaOptions& options = {}) {
  return harness_detail::random_node(rng, options, options.max_depth);
}

// Every signal has a sample at time 0, then `length` sample times follow on the grid.
inline Trace random_trace(std::mt19937_64& rng, const TraceOptions& options = {}) {
  using harness_detail::pick;
  const Duration grid = Duration::from_secs_f64(options.grid);
  const std::uint64_t grid_nanos =
      grid.seconds * Duration::nanos_per_second + static_cast<std::uint64_t>(grid.nanoseconds);
  // The signs of zeros come from an engine of their own, seeded from a copy of `rng`, so that
  // the times and values drawn from `rng` do not depend on them.
  std::mt19937_64 ahead = rng;
  std::mt19937 signs(static_cast<std::uint32_t>(ahead() >> 32));
  auto value = [&] {
    const double v = pick(rng, options.values);
    const bool negative =
        std::uniform_real_distribution<double>(0.0, 1.0)(signs) < options.negative_zero_share;
    return v == 0 && negative ? -0.0 : v;
  };
  Trace trace;
  for (const std::string& s : options.signals) trace.add(s, Duration::zero(), value());
  std::uint64_t steps = 0;
  for (int i = 0; i < options.length; ++i) {
    steps += std::uniform_int_distribution<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::max(1, options.max_gap)))(rng);
    const Duration t = Duration::from_nanos(steps * grid_nanos);
    if (harness_detail::chance(rng, options.all_signals_probability)) {
      for (const std::string& s : options.signals) trace.add(s, t, value());
    } else {
      const std::string& s = pick(rng, options.signals);
      trace.add(s, t, value());
    }
  }
  return trace;
}

// How many seeded cases to run: `count` in a normal build, a tenth of it under
// AddressSanitizer. The environment variable KORVO_DIFFERENTIAL_SCALE (a positive integer)
// multiplies it for longer runs.
inline int scaled_case_count(int count) {
#if defined(__SANITIZE_ADDRESS__)
  count = std::max(1, count / 10);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  count = std::max(1, count / 10);
#endif
#endif
  if (const char* scale = std::getenv("KORVO_DIFFERENTIAL_SCALE")) {
    const int factor = std::atoi(scale);
    if (factor > 0) count *= factor;
  }
  return count;
}

// ---- minimising ------------------------------------------------------------------------

namespace harness_detail {

// Every formula made by replacing one node of `f` by one of its children.
inline std::vector<FormulaPtr> smaller_formulas(const FormulaDefinition& f) {
  using F = FormulaDefinition;
  std::vector<FormulaPtr> out;
  auto unary = [&](const F& child, auto make) {
    out.push_back(child.clone());
    for (FormulaPtr& s : smaller_formulas(child)) out.push_back(make(std::move(s)));
  };
  auto binary = [&](const F& left, const F& right, auto make) {
    out.push_back(left.clone());
    out.push_back(right.clone());
    for (FormulaPtr& s : smaller_formulas(left)) out.push_back(make(std::move(s), right.clone()));
    for (FormulaPtr& s : smaller_formulas(right)) out.push_back(make(left.clone(), std::move(s)));
  };
  std::visit(
      Overloaded{
          [&](const F::And& n) { binary(*n.left, *n.right, F::and_); },
          [&](const F::Or& n) { binary(*n.left, *n.right, F::or_); },
          [&](const F::Implies& n) { binary(*n.left, *n.right, F::implies); },
          [&](const F::Until& n) {
            binary(*n.left, *n.right, [&](FormulaPtr l, FormulaPtr r) {
              return F::until(n.interval, std::move(l), std::move(r));
            });
          },
          [&](const F::Not& n) { unary(*n.child, F::not_); },
          [&](const F::Eventually& n) {
            unary(*n.child, [&](FormulaPtr c) { return F::eventually(n.interval, std::move(c)); });
          },
          [&](const F::Globally& n) {
            unary(*n.child, [&](FormulaPtr c) { return F::globally(n.interval, std::move(c)); });
          },
          [&](const auto&) {},
      },
      f.node());
  return out;
}

}  // namespace harness_detail

struct FailingCase {
  FormulaPtr formula;
  std::vector<Step<double>> inputs;
};

// Shrinks a failing case while `fails(formula, inputs)` stays true: replaces subformulas by
// their children, drops the samples of signals the formula does not read, and drops single
// samples (never a signal's first). Stops after `budget` calls of `fails`.
template <class Fails>
FailingCase minimise_case(const FormulaDefinition& formula, std::vector<Step<double>> inputs,
                          Fails fails, int budget = 400) {
  FailingCase c{formula.clone(), std::move(inputs)};
  auto try_case = [&](const FormulaDefinition& f, const std::vector<Step<double>>& in) {
    if (budget <= 0) return false;
    --budget;
    return fails(f, in);
  };
  bool progress = true;
  while (progress && budget > 0) {
    progress = false;
    for (FormulaPtr& smaller : harness_detail::smaller_formulas(*c.formula)) {
      if (try_case(*smaller, c.inputs)) {
        c.formula = std::move(smaller);
        progress = true;
        break;
      }
    }
    if (progress) continue;
    const SignalSet read = c.formula->signal_identifiers();
    if (!read.empty()) {
      std::vector<Step<double>> kept;
      for (const Step<double>& s : c.inputs) {
        if (read.contains(s.signal)) kept.push_back(s);
      }
      if (kept.size() < c.inputs.size() && try_case(*c.formula, kept)) {
        c.inputs = std::move(kept);
        progress = true;
      }
    }
    for (std::size_t i = c.inputs.size(); i-- > 0;) {
      const bool first_of_signal =
          std::none_of(c.inputs.begin(), c.inputs.begin() + static_cast<std::ptrdiff_t>(i),
                       [&](const Step<double>& s) { return s.signal == c.inputs[i].signal; });
      if (first_of_signal) continue;
      std::vector<Step<double>> fewer = c.inputs;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (try_case(*c.formula, fewer)) {
        c.inputs = std::move(fewer);
        progress = true;
      }
    }
  }
  return c;
}

// The input steps followed by two rounds of samples of every signal (name order), the first
// one second more than `span` after the last input, the second as far after the first.
inline std::vector<Step<double>> extend_inputs(const FormulaDefinition& f,
                                               const std::vector<Step<double>>& inputs,
                                               Duration span, double value) {
  SignalSet signals = f.signal_identifiers();
  Duration last = Duration::zero();
  for (const Step<double>& s : inputs) {
    signals.insert(s.signal);
    last = std::max(last, s.timestamp);
  }
  std::vector<Step<double>> out = inputs;
  const Duration gap = span + Duration{1, 0};
  Duration at = last;
  for (int round = 0; round < 2; ++round) {
    at = at + gap;
    for (Name s : signals) out.push_back(input_step(s.view(), value, at));
  }
  return out;
}

// How far the data must run past t before a RoSI tree's value at t is final: the lookahead,
// as for a delayed tree.
template <class T>
Duration rosi_settling_span(const StlOperator<T>& tree) {
  return tree.get_max_lookahead();
}

// ---- checkers --------------------------------------------------------------------------

struct CheckOptions {
  // Also read the final outputs under zero-order hold at the first time and at every textbook
  // breakpoint t the data have passed (t + lookahead before the last sample of every signal the
  // formula reads; RoSI: t + rosi_settling_span before each one's last sample but one), and
  // compare there: catches missing outputs.
  bool check_coverage = true;
  // Eager: also compare with the outputs of the delayed tree at common times.
  bool compare_with_delayed = true;
  // RoSI: first append two rounds of samples of every signal, each more than the settling span
  // (rosi_settling_span) after the data before it, so that every earlier time must end exact.
  bool extend = true;
  double extension_value = 0.0;
  // On failure, also report the smallest failing case `minimise_case` finds.
  bool minimise = true;
};

namespace harness_detail {

// Whether a RoSI output contains the robustness in the lattice order, and whether it is the
// robustness, [r, r] bit for bit.
inline bool rosi_holds(const RobustnessInterval& v, double r) { return holds_in_order(v, r); }
inline bool rosi_is(const RobustnessInterval& v, double r) {
  return same_value(v, RobustnessInterval{r, r});
}

template <class T>
std::string value_text(const T& v) {
  std::string s;
  write_debug_value(s, v);
  return s;
}

template <class T>
std::string describe_case(const FormulaDefinition& f, const StlOperator<T>* tree,
                          const std::vector<Step<double>>& inputs, std::string_view mode) {
  std::string s = std::string(mode) + " case\n  formula: " + formula_source(f);
  if (tree != nullptr) {
    s += "\n  operator tree: " + tree->to_string();
    s += "\n  lookahead: " + seconds_text(tree->get_max_lookahead());
  }
  s += "\n  samples (feeding order): " + describe_inputs(inputs);
  return s;
}

// Every output given for time t, update by update (the last dozen when there are more).
template <class T>
std::string history(const FeedRecord<T>& record, const std::vector<Step<double>>& inputs,
                    Duration t) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < record.outputs.size(); ++i) {
    for (const Step<T>& o : record.outputs[i]) {
      if (o.timestamp != t) continue;
      lines.push_back("\n    update " + std::to_string(i + 1) + " (" +
                      std::string(inputs[i].signal.view()) + '=' + plain_number(inputs[i].value) +
                      '@' + seconds_text(inputs[i].timestamp) + "): " + value_text(o.value));
    }
  }
  if (lines.empty()) return "\n    none";
  constexpr std::size_t shown = 12;
  std::string s;
  if (lines.size() > shown) {
    s = "\n    (" + std::to_string(lines.size() - shown) + " earlier outputs)";
    lines.erase(lines.begin(), lines.end() - shown);
  }
  for (const std::string& line : lines) s += line;
  return s;
}

inline std::string where(const std::vector<Step<double>>& inputs, std::size_t update) {
  const Step<double>& in = inputs[update];
  return "update " + std::to_string(update + 1) + " (" + std::string(in.signal.view()) + '=' +
         plain_number(in.value) + '@' + seconds_text(in.timestamp) + ")";
}

// The textbook value in the output type's terms: truth for bool, robustness otherwise.
template <class T>
auto textbook_value(TextbookEvaluator& tb, Duration t) {
  if constexpr (std::is_same_v<T, bool>) {
    return tb.truth(t);
  } else {
    return tb.robustness(t);
  }
}

// Where the data settle, over the signals the formula reads: the latest first sample, and the
// earliest last sample (`before_last` = 1: the earliest sample before each signal's last one).
// Absent when the formula reads no signal or a signal has too few samples.
inline std::optional<std::pair<Duration, Duration>> settled_span(const FormulaDefinition& f,
                                                                 const Trace& trace,
                                                                 std::size_t before_last = 0) {
  std::optional<Duration> start, horizon;
  for (Name signal : f.signal_identifiers()) {
    auto it = trace.signals.find(signal.view());
    if (it == trace.signals.end() || it->second.size() <= before_last) return std::nullopt;
    const Duration first = it->second.front().time;
    const Duration last = it->second[it->second.size() - 1 - before_last].time;
    start = start ? std::max(*start, first) : first;
    horizon = horizon ? std::min(*horizon, last) : last;
  }
  if (!start) return std::nullopt;
  return std::pair{*start, *horizon};
}

// Reads the final outputs under zero-order hold at the start of `span` and at every breakpoint
// t with t + lookahead before its end; `mismatch(value, expected)` gives nothing when they
// agree and otherwise a note for the message. Returns the first failure.
template <class T, class Mismatch>
std::optional<std::string> coverage_failure(
    const FeedRecord<T>& record, TextbookEvaluator& tb,
    const std::optional<std::pair<Duration, Duration>>& span, Duration lookahead,
    Mismatch mismatch) {
  if (!span) return std::nullopt;
  const auto [start, horizon] = *span;
  std::vector<Duration> times{start};
  for (Duration b : tb.breakpoints()) {
    if (b > start) times.push_back(b);
  }
  for (Duration t : times) {
    if (!(t + lookahead < horizon)) break;
    auto after = record.latest.upper_bound(t);
    const auto expected = textbook_value<T>(tb, t);
    if (after == record.latest.begin()) {
      return "no output at or before " + seconds_text(t) + " s, which the data have settled;" +
             " textbook value there: " + value_text(expected);
    }
    const auto& [at, value] = *std::prev(after);
    if (auto m = mismatch(value, expected)) {
      return "the outputs read under zero-order hold give " + value_text(value) + " at " +
             seconds_text(t) + " s (latest output at or before it: " + seconds_text(at) +
             " s), textbook value " + value_text(expected) + *m;
    }
  }
  return std::nullopt;
}

// Runs `body`, turning stops and textbook errors into failure texts.
template <class Body>
std::optional<std::string> guarded(Body body) {
  try {
    return body();
  } catch (const Stop& s) {
    return "the operator tree stopped: " + s.message;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

template <class T, class Operators>
std::optional<std::string> delayed_failure(const FormulaDefinition& f,
                                           const std::vector<Step<double>>& inputs,
                                           const CheckOptions& options) {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, double>);
  const std::string_view mode = std::is_same_v<T, bool> ? "delayed truth" : "delayed robustness";
  OperatorPtr<T> tree;
  std::optional<std::string> failure = guarded([&]() -> std::optional<std::string> {
    const Trace trace = trace_of(inputs);
    TextbookEvaluator tb(f, trace);
    tree = Operators::template build<T, false, false>(f);
    const FeedRecord<T> record = feed_trace(*tree, inputs);
    std::optional<Duration> previous;
    for (std::size_t u = 0; u < record.outputs.size(); ++u) {
      for (const Step<T>& o : record.outputs[u]) {
        if (previous && o.timestamp <= *previous) {
          return where(inputs, u) + ": output at " + seconds_text(o.timestamp) +
                 " s after one at " + seconds_text(*previous) +
                 " s; delayed outputs ascend strictly across updates";
        }
        previous = o.timestamp;
        const auto expected = textbook_value<T>(tb, o.timestamp);
        if (!same_value(o.value, expected)) {
          return where(inputs, u) + ": output " + value_text(o.value) + " at " +
                 seconds_text(o.timestamp) + " s, textbook value " + value_text(expected);
        }
      }
    }
    if (options.check_coverage) {
      return coverage_failure(record, tb, settled_span(f, trace), tree->get_max_lookahead(),
                              [](const T& v, const auto& e) -> std::optional<std::string> {
                                if (same_value(v, e)) return std::nullopt;
                                return std::string();
                              });
    }
    return std::nullopt;
  });
  if (!failure) return std::nullopt;
  return describe_case<T>(f, tree.get(), inputs, mode) + "\n  " + *failure;
}

template <class Operators>
std::optional<std::string> eager_failure(const FormulaDefinition& f,
                                         const std::vector<Step<double>>& inputs,
                                         const CheckOptions& options) {
  OperatorPtr<bool> tree;
  std::optional<std::string> failure = guarded([&]() -> std::optional<std::string> {
    const Trace trace = trace_of(inputs);
    TextbookEvaluator tb(f, trace);
    tree = Operators::template build<bool, true, false>(f);
    const FeedRecord<bool> record = feed_trace(*tree, inputs);
    for (std::size_t u = 0; u < record.outputs.size(); ++u) {
      for (const Step<bool>& o : record.outputs[u]) {
        const bool expected = tb.truth(o.timestamp);
        if (o.value != expected) {
          return where(inputs, u) + ": output " + value_text(o.value) + " at " +
                 seconds_text(o.timestamp) + " s, textbook truth " + value_text(expected) +
                 "\n  outputs for that time:" + history(record, inputs, o.timestamp);
        }
      }
    }
    if (options.compare_with_delayed) {
      OperatorPtr<bool> delayed = Operators::template build<bool, false, false>(f);
      const FeedRecord<bool> reference = feed_trace(*delayed, inputs);
      for (const auto& [t, v] : record.latest) {
        auto it = reference.latest.find(t);
        if (it != reference.latest.end() && it->second != v) {
          return "eager gives " + value_text(v) + " at " + seconds_text(t) + " s, delayed " +
                 value_text(it->second);
        }
      }
    }
    if (options.check_coverage) {
      return coverage_failure(record, tb, settled_span(f, trace), tree->get_max_lookahead(),
                              [](bool v, bool e) -> std::optional<std::string> {
                                if (v == e) return std::nullopt;
                                return std::string();
                              });
    }
    return std::nullopt;
  });
  if (!failure) return std::nullopt;
  return describe_case<bool>(f, tree.get(), inputs, "eager truth") + "\n  " + *failure;
}

template <class Operators>
std::optional<std::string> rosi_failure(const FormulaDefinition& f,
                                        const std::vector<Step<double>>& given,
                                        const CheckOptions& options) {
  using RI = RobustnessInterval;
  OperatorPtr<RI> tree;
  std::vector<Step<double>> inputs = given;
  std::optional<std::string> failure = guarded([&]() -> std::optional<std::string> {
    tree = Operators::template build<RI, false, true>(f);
    const Duration settle = rosi_settling_span(*tree);
    if (options.extend) inputs = extend_inputs(f, given, settle, options.extension_value);
    const Trace trace = trace_of(inputs);
    TextbookEvaluator tb(f, trace);
    const FeedRecord<RI> record = feed_trace(*tree, inputs);
    for (std::size_t u = 0; u < record.outputs.size(); ++u) {
      for (const Step<RI>& o : record.outputs[u]) {
        const double expected = tb.robustness(o.timestamp);
        if (!rosi_holds(o.value, expected)) {
          return where(inputs, u) + ": output " + value_text(o.value) + " at " +
                 seconds_text(o.timestamp) + " s excludes the textbook robustness " +
                 value_text(expected) +
                 "\n  outputs for that time:" + history(record, inputs, o.timestamp);
        }
      }
    }
    // Final only before the last round of samples: an operator's horizon advances to its
    // children's output times, which a round of samples far after the rest makes sparse.
    const auto span = settled_span(f, trace, 1);
    if (span) {
      const Duration horizon = span->second;
      for (const auto& [t, v] : record.latest) {
        if (!(t + settle < horizon)) continue;
        const double expected = tb.robustness(t);
        if (!rosi_is(v, expected)) {
          return "time " + seconds_text(t) + " s ends at " + value_text(v) +
                 " although the data run past it by more than " + seconds_text(settle) +
                 " s (the lookahead); textbook " + "robustness " + value_text(expected) +
                 "\n  outputs for that time:" + history(record, inputs, t);
        }
      }
    }
    if (options.check_coverage) {
      return coverage_failure(record, tb, span, settle,
                              [&](const RI& v, double e) -> std::optional<std::string> {
                                if (rosi_is(v, e)) return std::nullopt;
                                return std::string(" (it must be exact there)");
                              });
    }
    return std::nullopt;
  });
  if (!failure) return std::nullopt;
  const std::string note =
      options.extend ? "\n  (the last two rounds of samples are the extension)" : "";
  return describe_case<RI>(f, tree.get(), inputs, "RoSI") + note + "\n  " + *failure;
}

template <class Core>
::testing::AssertionResult finish(const FormulaDefinition& f,
                                  const std::vector<Step<double>>& inputs,
                                  const CheckOptions& options, Core core) {
  const std::optional<std::string> failure = core(f, inputs);
  if (!failure) return ::testing::AssertionSuccess();
  std::string text = *failure;
  if (options.minimise) {
    FailingCase small = minimise_case(
        f, inputs, [&](const FormulaDefinition& ff, const std::vector<Step<double>>& ii) {
          return core(ff, ii).has_value();
        });
    if (small.inputs.size() < inputs.size() ||
        formula_source(*small.formula) != formula_source(f)) {
      if (std::optional<std::string> again = core(*small.formula, small.inputs)) {
        text += "\nsmallest failing case found:\n" + *again;
      }
    }
  }
  return ::testing::AssertionFailure() << text;
}

}  // namespace harness_detail

// The checkers build the formula's tree in one mode with `Operators`, feed it and compare. Each
// takes the input steps in feeding order, or a Trace fed in time order.

// Delayed mode, T = bool (truth) or double (robustness): every output equals the textbook
// value at its time bit for bit, and times ascend strictly across all updates (so none is
// output twice).
template <class T, class Operators = AllOperators>
::testing::AssertionResult check_delayed(const FormulaDefinition& formula,
                                         const std::vector<Step<double>>& inputs,
                                         const CheckOptions& options = {}) {
  return harness_detail::finish(
      formula, inputs, options,
      [&](const FormulaDefinition& f, const std::vector<Step<double>>& in) {
        return harness_detail::delayed_failure<T, Operators>(f, in, options);
      });
}
template <class T, class Operators = AllOperators>
::testing::AssertionResult check_delayed(const FormulaDefinition& formula, const Trace& trace,
                                         const CheckOptions& options = {}) {
  return check_delayed<T, Operators>(formula, feeding_order(trace), options);
}

// Eager mode over truth values: every output (a time may come more than once) equals the
// textbook truth at its time.
template <class Operators = AllOperators>
::testing::AssertionResult check_eager(const FormulaDefinition& formula,
                                       const std::vector<Step<double>>& inputs,
                                       const CheckOptions& options = {}) {
  return harness_detail::finish(
      formula, inputs, options,
      [&](const FormulaDefinition& f, const std::vector<Step<double>>& in) {
        return harness_detail::eager_failure<Operators>(f, in, options);
      });
}
template <class Operators = AllOperators>
::testing::AssertionResult check_eager(const FormulaDefinition& formula, const Trace& trace,
                                       const CheckOptions& options = {}) {
  return check_eager<Operators>(formula, feeding_order(trace), options);
}

// RoSI mode over intervals: every output of every update contains the textbook robustness of
// the samples fed (after the extension, see CheckOptions::extend) in the lattice order, so that
// [+0, 1] does not contain -0, and the last interval of every time t with t +
// rosi_settling_span before each signal's last sample but one is [r, r] for that robustness r,
// bit for bit.
template <class Operators = AllOperators>
::testing::AssertionResult check_rosi(const FormulaDefinition& formula,
                                      const std::vector<Step<double>>& inputs,
                                      const CheckOptions& options = {}) {
  return harness_detail::finish(
      formula, inputs, options,
      [&](const FormulaDefinition& f, const std::vector<Step<double>>& in) {
        return harness_detail::rosi_failure<Operators>(f, in, options);
      });
}
template <class Operators = AllOperators>
::testing::AssertionResult check_rosi(const FormulaDefinition& formula, const Trace& trace,
                                      const CheckOptions& options = {}) {
  return check_rosi<Operators>(formula, feeding_order(trace), options);
}

}  // namespace korvo::testing
