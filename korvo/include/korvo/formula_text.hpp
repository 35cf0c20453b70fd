// The printed form of formulas, shared by the formula tree, the operator trees and the naive
// tree, all of which print like a formula.
#pragma once

#include <string>
#include <string_view>

#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/text_forms.hpp"

namespace korvo {

// The templates of the printed form, shared by formulas and every tree that prints like one;
// `Node` is anything with `fmt(std::string&)`. Bounds print as float seconds in the plain
// number form.
namespace formula_text {
// "[start, end]"
void write_interval(std::string& out, const TimeInterval& interval);
// "x > 5" or "x < 5", the threshold in the plain number form
void write_comparison(std::string& out, Name signal, bool greater, double threshold);
// "x > $v" or "x < $v"
void write_variable_comparison(std::string& out, Name signal, bool greater, Name variable);
// "(left) sign (right)"
template <class Node>
void write_binary(std::string& out, const Node& left, std::string_view sign, const Node& right) {
  out += '(';
  left.fmt(out);
  out += ") ";
  out += sign;
  out += " (";
  right.fmt(out);
  out += ')';
}
// "F[a, b](child)" and "G[a, b](child)"
template <class Node>
void write_temporal(std::string& out, char sign, const TimeInterval& interval, const Node& child) {
  out += sign;
  write_interval(out, interval);
  out += '(';
  child.fmt(out);
  out += ')';
}
// "(left) U[a, b] (right)"
template <class Node>
void write_until(std::string& out, const Node& left, const TimeInterval& interval,
                 const Node& right) {
  out += '(';
  left.fmt(out);
  out += ") U";
  write_interval(out, interval);
  out += " (";
  right.fmt(out);
  out += ')';
}
}  // namespace formula_text

}  // namespace korvo
