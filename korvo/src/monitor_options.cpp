/*
 * Turns each monitor option (semantics, algorithm, signal interpolation) into its enumerator's
 * name, and streams that name. text_form returns a fixed view of the name, or an empty view for a
 * value outside the listed cases. Each operator<< passes the name to write_name.
 */
#include "korvo/monitor_options.hpp"

#include <ostream>

namespace korvo {

namespace {

std::ostream& write_name(std::ostream& os, std::string_view name) {
  // The field width is cleared as a formatted insertion would do, so a width set for this name
  // does not carry over to the next insertion; write itself ignores the width and pads nothing.
  os.width(0);
  return os.write(name.data(), static_cast<std::streamsize>(name.size()));
}

}  // namespace

std::string_view text_form(Semantics semantics) {
  switch (semantics) {
    case Semantics::RobustnessInterval:
      return "RobustnessInterval";
    case Semantics::DelayedQuantitative:
      return "DelayedQuantitative";
    case Semantics::DelayedQualitative:
      return "DelayedQualitative";
    case Semantics::EagerQualitative:
      return "EagerQualitative";
  }
  return "";
}

std::string_view text_form(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::Naive:
      return "Naive";
    case Algorithm::Incremental:
      return "Incremental";
  }
  return "";
}

std::string_view text_form(SignalInterpolation interpolation) {
  switch (interpolation) {
    case SignalInterpolation::ZeroOrderHold:
      return "ZeroOrderHold";
    case SignalInterpolation::Linear:
      return "Linear";
  }
  return "";
}

std::ostream& operator<<(std::ostream& os, Semantics semantics) {
  return write_name(os, text_form(semantics));
}
std::ostream& operator<<(std::ostream& os, Algorithm algorithm) {
  return write_name(os, text_form(algorithm));
}
std::ostream& operator<<(std::ostream& os, SignalInterpolation interpolation) {
  return write_name(os, text_form(interpolation));
}

}  // namespace korvo
