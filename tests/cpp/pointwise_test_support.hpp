// Helpers shared by the pointwise operator tests: building input steps, feeding operators, and
// a scripted child operator whose outputs, lookahead, reach and known_through a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core.hpp"
#include "korvo/interner.hpp"
#include "korvo/operator.hpp"
#include "korvo/ring_buffer.hpp"

namespace korvo::testing {

inline Duration secs(double s) { return Duration::from_secs_f64(s); }

inline Step<double> sample(std::string_view signal, double value, double at) {
  return Step<double>{intern(signal), value, secs(at), Duration::open_end()};
}

template <class T>
std::vector<Step<T>> feed(StlOperator<T>& op, const Step<double>& in) {
  std::vector<Step<T>> out;
  op.update(in, out);
  return out;
}

// What a scripted child does; shared between the test and the child it drives, so the test can
// change it after the child has been handed to a parent.
template <class T>
struct Script {
  // Emitted (and cleared) by the next update.
  std::vector<Step<T>> next;
  Duration lookahead;
  Reach reach_pair;
  std::optional<Duration> known;
  SignalSet signals;
  int updates = 0;
  int resets = 0;
};

template <class T>
class ScriptedOperator final : public StlOperator<T> {
 public:
  using typename StlOperator<T>::Output;
  explicit ScriptedOperator(std::shared_ptr<Script<T>> script, std::string text = "child")
      : script_(std::move(script)), text_(std::move(text)) {}

  OperatorPtr<T> clone() const override {
    return std::make_unique<ScriptedOperator>(std::make_shared<Script<T>>(*script_), text_);
  }
  void fmt(std::string& out) const override { out += text_; }
  SignalSet get_signal_identifiers() override { return script_->signals; }
  void update(const Step<double>&, Output& out) override {
    ++script_->updates;
    out.insert(out.end(), script_->next.begin(), script_->next.end());
    script_->next.clear();
  }
  Duration get_max_lookahead() const override { return script_->lookahead; }
  Reach reach() const override { return script_->reach_pair; }
  void reset() override { ++script_->resets; }
  std::optional<Duration> known_through() const override { return script_->known; }
  std::size_t total_size() const override { return sizeof(*this); }

 private:
  std::shared_ptr<Script<T>> script_;
  std::string text_;
};

template <class T>
std::pair<std::shared_ptr<Script<T>>, OperatorPtr<T>> scripted(std::string text = "child") {
  auto script = std::make_shared<Script<T>>();
  return {script, std::make_unique<ScriptedOperator<T>>(script, std::move(text))};
}

template <class T>
Step<T> at(double t, T value) {
  return output_step(value, secs(t));
}

// Compact text of an output list for readable failures: "1s:true 2.5s:false".
template <class Steps>
std::string describe(const Steps& steps) {
  std::string s;
  for (const auto& step : steps) {
    if (!s.empty()) s += ' ';
    write_debug_duration(s, step.timestamp);
    s += ':';
    write_debug_value(s, step.value);
  }
  return s;
}

}  // namespace korvo::testing
