/*
 * Writes the text of comparison predicates and time intervals for formula printing, appending
 * plain numbers without exponents.
 */
#include "korvo/formula_text.hpp"

namespace korvo {

void formula_text::write_comparison(std::string& out, Name signal, bool greater, double threshold) {
  out += signal.view();
  out += greater ? " > " : " < ";
  write_plain_number(out, threshold);
}

void formula_text::write_variable_comparison(std::string& out, Name signal, bool greater,
                                             Name variable) {
  out += signal.view();
  out += greater ? " > $" : " < $";
  out += variable.view();
}

// Both bounds are printed as plain seconds, so an interval from 1.5 s to 2 s gives "[1.5, 2]".
void formula_text::write_interval(std::string& out, const TimeInterval& interval) {
  out += '[';
  write_plain_number(out, interval.start.as_secs_f64());
  out += ", ";
  write_plain_number(out, interval.end.as_secs_f64());
  out += ']';
}

}  // namespace korvo
