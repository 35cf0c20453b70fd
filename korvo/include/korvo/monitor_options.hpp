// The three options that configure a monitor, and their text forms.
//
// `Semantics` selects the evaluation mode of every binary and temporal operator (the output
// value type is chosen separately by whoever creates the builder); `Algorithm` selects the
// incremental operator tree or the naive recomputing evaluator; `SignalInterpolation` switches
// the threshold-crossing steps of the atomic predicates on or off. The text form of each value
// is its bare variant name.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "korvo/mode.hpp"

namespace korvo {

enum class Semantics : std::uint8_t {
  RobustnessInterval,
  DelayedQuantitative,
  DelayedQualitative,
  EagerQualitative,
};

enum class Algorithm : std::uint8_t { Naive, Incremental };

enum class SignalInterpolation : std::uint8_t { ZeroOrderHold, Linear };

// The variant names: "RobustnessInterval", "Naive", "ZeroOrderHold", ...
std::string_view text_form(Semantics semantics);
std::string_view text_form(Algorithm algorithm);
std::string_view text_form(SignalInterpolation interpolation);

// The evaluation mode a semantics selects: RoSI for RobustnessInterval, eager for
// EagerQualitative, delayed for the other two.
constexpr Mode mode_of_semantics(Semantics semantics) {
  switch (semantics) {
    case Semantics::RobustnessInterval:
      return Mode::Rosi;
    case Semantics::EagerQualitative:
      return Mode::Eager;
    default:
      return Mode::Delayed;
  }
}

// Stream forms write the bare name in one piece; a requested width is ignored (and cleared).
std::ostream& operator<<(std::ostream& os, Semantics semantics);
std::ostream& operator<<(std::ostream& os, Algorithm algorithm);
std::ostream& operator<<(std::ostream& os, SignalInterpolation interpolation);

}  // namespace korvo
