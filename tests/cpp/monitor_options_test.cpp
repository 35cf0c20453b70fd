/*
 * Checks the text form of each option enum and the Mode that each Semantics maps to. Only
 * RobustnessInterval maps to Rosi and only EagerQualitative to Eager; both delayed semantics map
 * to Delayed. It also checks that streaming an enum prints its plain text while using up any
 * requested width and fill without padding.
 */
#include "korvo/monitor_options.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string_view>

namespace korvo {
namespace {

template <class E>
struct OptionCase {
  E value;
  std::string_view text;
  // Defaults to Delayed, but every case below names its mode explicitly.
  Mode mode = Mode::Delayed;
};

TEST(MonitorOptions, SemanticsTextsAndModes) {
  // RobustnessInterval keeps its variant name, although Python spells the option "Rosi".
  const OptionCase<Semantics> cases[] = {
      {Semantics::RobustnessInterval, "RobustnessInterval", Mode::Rosi},
      {Semantics::DelayedQuantitative, "DelayedQuantitative", Mode::Delayed},
      {Semantics::DelayedQualitative, "DelayedQualitative", Mode::Delayed},
      {Semantics::EagerQualitative, "EagerQualitative", Mode::Eager},
  };
  // The streamed `c.text` in the failure message says which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(text_form(c.value), c.text);
    EXPECT_EQ(mode_of_semantics(c.value), c.mode) << c.text;
  }
}

TEST(MonitorOptions, AlgorithmAndInterpolationTexts) {
  EXPECT_EQ(text_form(Algorithm::Naive), "Naive");
  EXPECT_EQ(text_form(Algorithm::Incremental), "Incremental");
  EXPECT_EQ(text_form(SignalInterpolation::ZeroOrderHold), "ZeroOrderHold");
  EXPECT_EQ(text_form(SignalInterpolation::Linear), "Linear");
}

TEST(MonitorOptions, StreamFormIgnoresRequestedWidth) {
  std::ostringstream os;
  // The width of 3 on the integer shows that the '*' fill is still in force after the enums and
  // pads normally: "7" becomes "**7".
  os << std::setw(20) << std::setfill('*') << Semantics::EagerQualitative << '|' << std::setw(20)
     << Algorithm::Naive << '|' << std::setw(20) << SignalInterpolation::Linear << '|'
     << std::setw(3) << 7;
  // The width is consumed by the option, not carried over to the next item either.
  EXPECT_EQ(os.str(), "EagerQualitative|Naive|Linear|**7");
}

}  // namespace
}  // namespace korvo
