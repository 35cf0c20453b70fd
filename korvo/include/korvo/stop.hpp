// Stops: the one way the core reports a broken invariant or an arithmetic limit.
//
// A stop ends the current call. It is thrown by `stop()` and carries its message and the
// source position it was raised at. `Stop` deliberately does not derive from std::exception
// so that no generic handler swallows it: nothing in the core catches it, and the binding
// layer turns it into the Python stop exception at its entry points.
#pragma once

#include <source_location>
#include <string>

namespace korvo {

struct Stop {
  std::string message;
  std::source_location where;
};

[[noreturn]] void stop(std::string message,
                       std::source_location where = std::source_location::current());

}  // namespace korvo
