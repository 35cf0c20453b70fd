// Puts a batch of input steps in time order, stably: steps with equal timestamps keep the order
// they were given in.
//
// A batch in order costs one pass; one of a few ascending runs (the samples of a few signals,
// each in order) is merged run by run; one whose late steps are each only a few places late
// has them moved back in one pass. Otherwise the steps, large and perhaps many, are not
// sorted directly: the times with each step's place are sorted (by their bytes when every time
// fits one count of nanoseconds, by comparison otherwise), and then each step moves once, to
// its new place.
#pragma once

#include <vector>

#include "korvo/step.hpp"

namespace korvo::time_order {

void sort_stably(std::vector<Step<double>>& steps);

}  // namespace korvo::time_order
