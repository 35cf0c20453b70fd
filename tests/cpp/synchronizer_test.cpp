/*
 * Tests for the synchronizer, which merges per-signal samples into one queue of steps. A table of
 * sequences feeds one sample per step. After each step the test drains the queue into text and
 * checks it, and it checks everything written to standard error across the sequence. Separate
 * tests cover reset, steps left in the queue, names interned on another thread, a moved
 * synchronizer with many signals, and the exact text of the dropped-step warning.
 */
#include "korvo/synchronizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pointwise_test_support.hpp"

namespace korvo {
namespace {

using testing::sample;

// One evaluate call, where `at` is in seconds and becomes the sample's timestamp through sample().
struct Input {
  const char* signal;
  double value;
  double at;
  // What the queue holds after this step, drained: "x=1.0@0ns y=2.0@0ns ...".
  const char* queued;
};

struct Case {
  const char* name;
  // Listing order does not set release order: ReleaseInNameOrderBeforeFirstNonZeroStep lists y
  // first but expects x=1.0@0ns before y=2.0@0ns.
  std::vector<std::pair<const char*, double>> initial_values;
  std::vector<Input> inputs;
  // Everything written to standard error over the whole sequence.
  const char* warnings;
};

// Pops every queued step, so a string built after each evaluate holds only what that call queued.
// Each step prints as name=value@duration, with "(held)" added when hold_until has a closed end.
std::string drain(Synchronizer& sync) {
  std::string s;
  while (sync.has_queued()) {
    const Step<double>& step = sync.front();
    if (!s.empty()) s += ' ';
    s += step.signal.view();
    s += '=';
    write_debug_number(s, step.value);
    s += '@';
    write_debug_duration(s, step.timestamp);
    if (!step.hold_until.is_open_end()) s += "(held)";
    sync.pop_front();
  }
  return s;
}

// In TimeZeroSampleReplacesItsOwnInitialValue, x at 0 replaces x's initial value, so only
// x=5.0@0ns comes out. y's initial value waits until y's first later sample at 500ms.
const Case cases[] = {
    {"RepeatedTimeZero",
     {},
     {{"x", 1, 0, "x=1.0@0ns"}, {"x", 2, 0, ""}},
     "Warning: Ignoring step for signal 'x' at 0ns. Timestamp must be strictly increasing "
     "(last: 0ns).\n"},
    {"OrderIsPerSignal",
     {},
     {{"x", 1, 2, "x=1.0@2s"}, {"y", 1, 1, "y=1.0@1s"}, {"x", 1, 1.5, ""}},
     "Warning: Ignoring step for signal 'x' at 1.5s. Timestamp must be strictly increasing "
     "(last: 2s).\n"},
    {"ReleaseInNameOrderBeforeFirstNonZeroStep",
     {{"y", 2}, {"x", 1}},
     {{"x", 7, 3, "x=1.0@0ns y=2.0@0ns x=7.0@3s"}},
     ""},
    {"TimeZeroSampleReplacesItsOwnInitialValue",
     {{"x", 1}, {"y", 2}},
     {{"x", 5, 0, "x=5.0@0ns"}, {"y", 3, 0.5, "y=2.0@0ns y=3.0@500ms"}, {"x", 6, 1, "x=6.0@1s"}},
     ""},
    {"TimeZeroAfterReleaseIsDropped",
     {{"x", 1}, {"y", 2}},
     {{"x", 5, 1, "x=1.0@0ns y=2.0@0ns x=5.0@1s"}, {"y", 3, 0, ""}},
     "Warning: Ignoring step for signal 'y' at 0ns. Timestamp must be strictly increasing "
     "(last: 0ns).\n"},
    {"NameNoPredicateReadsIsReleasedToo",
     {{"x", 1}, {"y", 2}, {"unused", 9}},
     {{"y", 5, 1, "unused=9.0@0ns x=1.0@0ns y=2.0@0ns y=5.0@1s"}},
     ""},
    {"DroppedStepChangesNothing",
     {{"x", 1}, {"y", 2}},
     {{"x", 5, 0, "x=5.0@0ns"},
      {"x", 6, 0, ""},
      {"y", 1, 0.25, "y=2.0@0ns y=1.0@250ms"},
      {"x", 4, 0.25, "x=4.0@250ms"}},
     "Warning: Ignoring step for signal 'x' at 0ns. Timestamp must be strictly increasing "
     "(last: 0ns).\n"},
    {"SignalWithInitialValueAtItsOwnFirstLaterSample",
     {{"a", 1}, {"b", 2}},
     {{"a", 3, 0.001, "a=1.0@0ns b=2.0@0ns a=3.0@1ms"}, {"a", 4, 0.001, ""}},
     "Warning: Ignoring step for signal 'a' at 1ms. Timestamp must be strictly increasing "
     "(last: 1ms).\n"},
};

class SynchronizerSequence : public ::testing::TestWithParam<Case> {};

TEST_P(SynchronizerSequence, QueuesAndWarnings) {
  const Case& c = GetParam();
  Synchronizer sync(SignalInterpolation::ZeroOrderHold);
  // Cases with no initial values skip set_initial_values entirely, so they run without ever having
  // set any.
  if (!c.initial_values.empty()) {
    InitialValues values;
    for (const auto& [name, value] : c.initial_values) values.emplace(intern(name), value);
    sync.set_initial_values(std::move(values));
  }
  ::testing::internal::CaptureStderr();
  std::vector<std::string> queued;
  for (const Input& in : c.inputs) {
    sync.evaluate(sample(in.signal, in.value, in.at));
    queued.push_back(drain(sync));
  }
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    EXPECT_EQ(queued[i], c.inputs[i].queued) << "after input " << i;
  }
  EXPECT_EQ(warnings, c.warnings);
}

// The case name becomes the test-name suffix, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cases, SynchronizerSequence, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// After x@5s and y@6s both initial values have been released. Reset must then clear the queue and
// restore the pending initial values. x@1s, earlier than the old 5s, raises no warning afterward,
// which shows the per-signal last timestamps were forgotten.
TEST(Synchronizer, ResetForgetsTimestampsAndRestoresInitialValues) {
  Synchronizer sync(SignalInterpolation::Linear);
  sync.set_initial_values({{intern("x"), 1.0}, {intern("y"), 2.0}});
  sync.evaluate(sample("x", 3, 5));
  sync.evaluate(sample("y", 3, 6));
  EXPECT_TRUE(sync.pending_initial_values().empty());
  // A stop in the tree can leave steps behind; reset drops them.
  sync.reset();
  EXPECT_FALSE(sync.has_queued());
  EXPECT_EQ(sync.pending_initial_values(), sync.initial_values());
  EXPECT_EQ(sync.interpolation(), SignalInterpolation::Linear);

  ::testing::internal::CaptureStderr();
  sync.evaluate(sample("x", 4, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(drain(sync), "x=1.0@0ns y=2.0@0ns x=4.0@1s");
}

TEST(Synchronizer, LeftoverStepsStayAheadOfNewOnes) {
  Synchronizer sync(SignalInterpolation::ZeroOrderHold);
  sync.set_initial_values({{intern("x"), 1.0}, {intern("y"), 2.0}});
  sync.evaluate(sample("x", 3, 1));
  // The queue still holds y=2.0@0ns and x=3.0@1s, and the next evaluate must append behind them.
  sync.pop_front();  // as if the tree stopped on the first released step
  sync.evaluate(sample("y", 4, 2));
  EXPECT_EQ(drain(sync), "y=2.0@0ns x=3.0@1s y=4.0@2s");
}

// The same text interned on another thread has a different address, yet it must count as the same
// signal. foreign@1s is dropped after x@1s, foreign@2s is accepted, and x@2s is dropped.
TEST(Synchronizer, NamesCompareByContentNotStorage) {
  // Another thread's interner holds its own copy of the same text.
  Name foreign;
  std::thread([&] { foreign = intern("x"); }).join();
  ASSERT_NE(foreign.data(), intern("x").data());
  Synchronizer sync(SignalInterpolation::ZeroOrderHold);
  ::testing::internal::CaptureStderr();
  sync.evaluate(sample("x", 1, 1));
  // The second Duration field counts nanoseconds: the warning test prints Duration{3, 500} as
  // 3.0000005s.
  sync.evaluate(Step<double>{foreign, 2, Duration{1, 0}});
  sync.evaluate(Step<double>{foreign, 3, Duration{2, 0}});
  sync.evaluate(sample("x", 4, 2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Ignoring step for signal 'x' at 1s. Timestamp must be strictly increasing "
            "(last: 1s).\n"
            "Warning: Ignoring step for signal 'x' at 2s. Timestamp must be strictly increasing "
            "(last: 2s).\n");
  EXPECT_EQ(drain(sync), "x=1.0@1s x=3.0@2s");
}

// The move must carry the last timestamps. The repeat round at 1s drops all 40 samples with one
// warning line each, and the 2s round is accepted. The undrained queue then holds 40 + 40 = 80
// steps.
TEST(Synchronizer, ManySignalsAndAMovedSynchronizer) {
  Synchronizer first(SignalInterpolation::ZeroOrderHold);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("s" + std::to_string(i));
  for (const std::string& name : names) first.evaluate(sample(name, 1, 1));
  Synchronizer sync = std::move(first);
  ::testing::internal::CaptureStderr();
  for (const std::string& name : names) sync.evaluate(sample(name, 1, 1));
  for (const std::string& name : names) sync.evaluate(sample(name, 1, 2));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 40);
  EXPECT_EQ(sync.queued(), 80u);
}

// Quote characters in the name are written as they stand, with no escaping.
TEST(Synchronizer, WarningQuotesTheRawName) {
  std::string line;
  synchronizer::write_dropped_step_warning(line, intern("a'b\"c"), Duration{3, 0},
                                           Duration{3, 500});
  EXPECT_EQ(line,
            "Warning: Ignoring step for signal 'a'b\"c' at 3s. Timestamp must be strictly "
            "increasing (last: 3.0000005s).\n");
}

}  // namespace
}  // namespace korvo
