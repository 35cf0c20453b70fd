// The explicit instances of the operator templates over a kind, a value type and a mode. Each
// template's source instantiates every one (`template class`) and its header declares them
// (`extern template class`), so that no other file compiles the template's body again.
#pragma once

#include "korvo/robustness.hpp"

// TEMPLATE<KIND, T, EAGER, ROSI> for the three modes (neither flag, EAGER, ROSI).
#define KORVO_MODE_INSTANCES(PREFIX, TEMPLATE, KIND, T) \
  PREFIX TEMPLATE<KIND, T, false, false>;               \
  PREFIX TEMPLATE<KIND, T, true, false>;                \
  PREFIX TEMPLATE<KIND, T, false, true>;

// Every instance for the two kinds of one operator template: both kinds, the three value types
// (bool, double, RobustnessInterval) and the three modes.
#define KORVO_OPERATOR_INSTANCES(PREFIX, TEMPLATE, KIND1, KIND2)             \
  KORVO_MODE_INSTANCES(PREFIX, TEMPLATE, KIND1, bool)                        \
  KORVO_MODE_INSTANCES(PREFIX, TEMPLATE, KIND1, double)                      \
  KORVO_MODE_INSTANCES(PREFIX, TEMPLATE, KIND1, ::korvo::RobustnessInterval) \
  KORVO_MODE_INSTANCES(PREFIX, TEMPLATE, KIND2, bool)                        \
  KORVO_MODE_INSTANCES(PREFIX, TEMPLATE, KIND2, double)                      \
  KORVO_MODE_INSTANCES(PREFIX, TEMPLATE, KIND2, ::korvo::RobustnessInterval)
