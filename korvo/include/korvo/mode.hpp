// The three evaluation modes of the binary and temporal operators.
//
// Operators take the mode as two template flags, `EAGER` and `ROSI`: neither is delayed mode,
// EAGER eager mode and ROSI RoSI mode; both set is never built. `Mode` names the same three for
// the options and for whoever turns the flags into a value.
#pragma once

namespace korvo {

// Evaluation-mode flags of binary and temporal operators; both set is never built.
template <bool EAGER, bool ROSI>
concept EvaluationMode = !(EAGER && ROSI);

enum class Mode { Delayed, Eager, Rosi };

template <bool EAGER, bool ROSI>
requires EvaluationMode<EAGER, ROSI>
inline constexpr Mode mode_of = EAGER ? Mode::Eager : (ROSI ? Mode::Rosi : Mode::Delayed);

}  // namespace korvo
