// Helpers shared by the pointwise operator tests: building input steps, feeding operators, a
// scripted child operator whose outputs, lookahead, reach and known_through a test chooses, and
// random child outputs for the tests that compare an operator's road with its general form.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/operator.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/text_forms.hpp"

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

// Random child outputs: values, gaps between ascending steps, and the steps that make a road
// hand over.
template <class T>
class RandomOutputs {
 public:
  explicit RandomOutputs(std::uint32_t seed) : rng_(seed) {}

  // 0 to n - 1.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  // A truth value, or a number in half steps from -2 to 2 and NaN one time in twelve.
  T value() {
    if constexpr (std::is_same_v<T, bool>) {
      return pick(2) == 0;
    } else {
      return pick(12) == 0 ? std::numeric_limits<double>::quiet_NaN()
                           : static_cast<double>(pick(9) - 4) * 0.5;
    }
  }
  // 1 ns, 0.25 s, 0.5 s, 1 s or 1.300000007 s.
  Duration gap() {
    static const Duration gaps[] = {Duration{0, 1}, secs(0.25), secs(0.5), secs(1),
                                    Duration{1, 300'000'007}};
    return gaps[pick(5)];
  }
  // Appends to ascending steps (two at least) a step between the last two, or the newest again
  // with another value.
  void add_late_or_repeated(std::vector<Step<T>>& steps) {
    Step<T> extra = steps.back();
    if (pick(2) == 0) {
      extra.timestamp = steps[steps.size() - 2].timestamp + Duration{0, 1};
    } else if constexpr (std::is_same_v<T, bool>) {
      extra.value = !extra.value;
    } else {
      extra.value += 1;
    }
    if (!(steps.back().timestamp < extra.timestamp)) steps.push_back(extra);
  }

 private:
  std::mt19937 rng_;
};

}  // namespace korvo::testing
