// Formula tree to incremental operator tree.
//
// `monitor::build_incremental_operator` makes one operator per formula node, in the evaluation
// mode the semantics selects for the whole tree (the output value type T is chosen by the
// caller and does not take part in that choice). Implication becomes Or(Not(left), right);
// each variable predicate gets its own handle on the shared variable map, so values set after
// the build are read at the next update; comparisons carry the `linear` flag, True and False
// never do. The only stop is a lookahead sum beyond the largest duration; a depth the thread's
// stack cannot hold throws StackExhausted (stack_guard.hpp).
#pragma once

#include <cstddef>

#include "korvo/formula_definition.hpp"
#include "korvo/monitor_options.hpp"
#include "korvo/operator.hpp"
#include "korvo/stack_guard.hpp"
#include "korvo/variables.hpp"

namespace korvo::monitor {

// The most stack one level of each operator kind takes in update, reset, reach and
// known_through, in any mode and for any value type, with what each level passes to the next:
// what tests/cpp/stack_guard_test.cpp measures, with room to spare. Measured at most with
// GCC 12 at -O3: And/Or 304 bytes, Eventually/Globally 144, Until 304, Not 48; in the Debug
// build with AddressSanitizer: 1599, 912, 4096 and 224.
namespace update_frames {
inline constexpr bool large = stack_guard::large_frames;
inline constexpr std::size_t atomic = large ? 1024 : 256;
inline constexpr std::size_t not_ = large ? 512 : 96;
inline constexpr std::size_t binary = large ? 2560 : 512;
inline constexpr std::size_t temporal = large ? 1536 : 256;
inline constexpr std::size_t until = large ? 6144 : 512;
}  // namespace update_frames

// The stack that an update (or reset) of the operator tree built from `formula` takes at most
// below the monitor's own frames: the sum of `update_frames` along the costliest path.
std::size_t incremental_update_stack(const FormulaDefinition& formula);

// Consumes the formula. Children are translated depth first, left before right. The tree's
// binary operators and Until route every step to both children until the root is asked for
// its signal identifiers.
template <class T>
OperatorPtr<T> build_incremental_operator(FormulaPtr formula, Semantics semantics,
                                          Variables variables, bool linear);

extern template OperatorPtr<bool> build_incremental_operator<bool>(FormulaPtr, Semantics, Variables,
                                                                   bool);
extern template OperatorPtr<double> build_incremental_operator<double>(FormulaPtr, Semantics,
                                                                       Variables, bool);
extern template OperatorPtr<RobustnessInterval> build_incremental_operator<RobustnessInterval>(
    FormulaPtr, Semantics, Variables, bool);

}  // namespace korvo::monitor
