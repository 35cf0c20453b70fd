/*
 * Tests the Not operator over bool, double and RobustnessInterval outputs by wrapping a scripted
 * child whose next outputs and query answers each test sets directly. One sample goes through
 * update, and describe renders the outputs as "time:value" for comparison. The checks cover the
 * negated values, appending to and relabelling the caller's outputs, interface queries passed
 * through to the child, and clones.
 */
#include "korvo/operators/not_operator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "korvo/operators/atomic_operators.hpp"
#include "pointwise_test_support.hpp"

namespace korvo {
namespace {

using testing::at;
using testing::describe;
using testing::feed;
using testing::sample;
using testing::scripted;
using testing::secs;

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(NotTest, NegatesEveryValueType) {
  {
    auto [script, child] = scripted<bool>();
    Not<bool> op(std::move(child));
    script->next = {at(1, true), at(2, false)};
    EXPECT_EQ(describe(feed<bool>(op, sample("x", 0, 2))), "1s:false 2s:true");
  }
  {
    auto [script, child] = scripted<double>();
    Not<double> op(std::move(child));
    script->next = {at(1, 0.0), at(2, std::nan("")), at(3, -inf), at(4, 2.5)};
    // Zero flips to negative zero; NaN stays NaN.
    EXPECT_EQ(describe(feed<double>(op, sample("x", 0, 4))), "1s:-0.0 2s:NaN 3s:inf 4s:-2.5");
  }
  {
    auto [script, child] = scripted<RobustnessInterval>();
    Not<RobustnessInterval> op(std::move(child));
    // Intervals negate by swapping their bounds: [-inf, 2.5] becomes [-2.5, inf], and [1, 5]
    // becomes [-5, -1].
    script->next = {at(1, RobustnessInterval{-inf, 2.5}), at(2, RobustnessInterval{1, 5})};
    EXPECT_EQ(describe(feed<RobustnessInterval>(op, sample("x", 0, 2))),
              "1s:RobustnessInterval(-2.5, inf) 2s:RobustnessInterval(-5.0, -1.0)");
  }
}

TEST(NotTest, AppendsAfterTheCallersOutputsAndNormalisesSteps) {
  auto [script, child] = scripted<bool>();
  Not<bool> op(std::move(child));
  // The child's step names signal x and holds until 5 s; the negated step must take the operator's
  // output name and an open end instead.
  script->next = {Step<bool>{intern("x"), true, secs(3), secs(5)}};
  std::vector<Step<bool>> out = {at(1, true)};
  // update appends to `out` without clearing it, so the caller's earlier step at 1 s stays first.
  op.update(sample("x", 0, 3), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(describe(out), "1s:true 3s:false");
  EXPECT_EQ(out[1].signal, output_name());
  EXPECT_TRUE(out[1].hold_until.is_open_end());
  // A child without outputs gives none.
  EXPECT_TRUE(feed<bool>(op, sample("x", 0, 4)).empty());
}

TEST(NotTest, InterfacePassesThroughTheChild) {
  auto [script, child] = scripted<double>("x > 0");
  script->lookahead = secs(7);
  script->reach_pair = {secs(3), secs(5)};
  script->signals = {intern("x")};
  Not<double> op(std::move(child));
  // The lookahead is taken once, at construction.
  script->lookahead = secs(1);
  EXPECT_EQ(op.get_max_lookahead(), secs(7));
  // The pair set as {3 s, 5 s} is expected back as Reach{5 s, 3 s}.
  EXPECT_EQ(op.reach(), (Reach{secs(5), secs(3)}));
  EXPECT_EQ(op.get_signal_identifiers(), (SignalSet{intern("x")}));
  // Through the final type's own fmt (GCC mis-devirtualises the inherited to_string here).
  std::string text;
  op.fmt(text);
  EXPECT_EQ(text, "\u00ac(x > 0)");
  // known_through answers whatever the child answers: absent at first, then 4 s once the script
  // sets it.
  EXPECT_FALSE(op.known_through().has_value());
  script->known = secs(4);
  EXPECT_EQ(op.known_through(), secs(4));
  op.reset();
  // reset reaches the child exactly once.
  EXPECT_EQ(script->resets, 1);
  EXPECT_GT(op.total_size(), sizeof(Not<double>));
}

TEST(NotTest, CloneKeepsTheStoredLookahead) {
  auto [script, child] = scripted<double>();
  script->lookahead = secs(7);
  Not<double> op(std::move(child));
  // The copy is the same operator: its lookahead is the one taken when the original was built,
  // not asked again of the copied child.
  script->lookahead = secs(1);
  EXPECT_EQ(op.clone()->get_max_lookahead(), secs(7));
}

TEST(NotTest, CloneEvolvesIndependently) {
  Not<bool> op(std::make_unique<Atomic<bool>>(Predicate::greater_than(intern("x"), 2), true));
  // Feeding the original before cloning gives the copy some evolved state; each then takes a
  // different sample and must answer from its own state alone.
  feed<bool>(op, sample("x", 1.0, 0));
  OperatorPtr<bool> copy = op.clone();
  EXPECT_EQ(copy->to_string(), "\u00ac(x > 2)");
  // An Atomic child has no lookahead, so the copy's stored lookahead is zero.
  EXPECT_EQ(copy->get_max_lookahead(), Duration::zero());
  EXPECT_EQ(describe(feed<bool>(*copy, sample("x", 3.0, 1))), "500.000001ms:false 1s:false");
  EXPECT_EQ(describe(feed<bool>(op, sample("x", 5.0, 2))), "500.000001ms:false 2s:false");
}

}  // namespace
}  // namespace korvo
