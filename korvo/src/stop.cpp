/*
 * Throws Stop with the message and the caller's source location.
 */
#include "korvo/stop.hpp"

#include <utility>

namespace korvo {

void stop(std::string message, std::source_location where) {
  throw Stop{std::move(message), where};
}

}  // namespace korvo
