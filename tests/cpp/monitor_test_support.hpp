// Helpers shared by the monitor engine tests: formulas from text, monitors that must build,
// and compact texts of monitor results for readable failures.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korvo/monitor.hpp"
#include "korvo/parser.hpp"
#include "pointwise_test_support.hpp"

namespace korvo::testing {

inline FormulaPtr parse(std::string_view text) {
  ParseResult result = parse_formula(text);
  if (auto* error = std::get_if<ParseError>(&result)) {
    ADD_FAILURE() << "cannot parse " << text << ": " << error->fmt();
    return FormulaDefinition::true_();
  }
  return std::move(std::get<FormulaPtr>(result));
}

template <class T>
StlMonitor<T> must_build(StlMonitorBuilder<T> builder) {
  BuildResult<T> result = std::move(builder).build();
  if (auto* error = std::get_if<BuildError>(&result)) {
    ADD_FAILURE() << "build refused: " << error->message;
    return std::get<StlMonitor<T>>(
        StlMonitor<T>::builder().formula(FormulaDefinition::true_()).build());
  }
  return std::move(std::get<StlMonitor<T>>(result));
}

template <class T>
StlMonitor<T> monitor_for(std::string_view formula,
                          Semantics semantics = Semantics::DelayedQuantitative,
                          Algorithm algorithm = Algorithm::Incremental) {
  return must_build(
      StlMonitor<T>::builder().formula(parse(formula)).semantics(semantics).algorithm(algorithm));
}

// "x@0ns[] y@0ns[0ns:1.0] ...": each evaluation's step and its outputs.
template <class T>
std::string describe(const MonitorOutput<T>& output) {
  std::string s;
  for (const SyncStepResult<T>& result : output.evaluations) {
    if (!s.empty()) s += ' ';
    s += result.sync_step.signal.view();
    s += '@';
    write_debug_duration(s, result.sync_step.timestamp);
    s += '[';
    s += describe(result.outputs);
    s += ']';
  }
  return s;
}

// The message of the stop a call makes, or "no stop".
inline std::string stop_message(const auto& call) {
  try {
    call();
  } catch (const Stop& s) {
    return s.message;
  }
  return "no stop";
}

}  // namespace korvo::testing
