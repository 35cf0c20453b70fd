// Formula tree to incremental operator tree.
//
// `monitor::build_incremental_operator` makes one operator per formula node, in the evaluation
// mode the semantics selects for the whole tree (the output value type T is chosen by the
// caller and does not take part in that choice). Implication becomes Or(Not(left), right);
// each variable predicate gets its own handle on the shared variable map, so values set after
// the build are read at the next update; comparisons carry the `linear` flag, True and False
// never do. The only stop is a lookahead sum beyond the largest duration.
#pragma once

#include "korvo/formula_definition.hpp"
#include "korvo/monitor_options.hpp"
#include "korvo/operator.hpp"
#include "korvo/variables.hpp"

namespace korvo::monitor {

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
