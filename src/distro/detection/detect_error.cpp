/*
 * Answers from whichever variant is held; anything but Unsupported takes the fallback.
 */
#include "distro/detection/detect_error.hpp"

namespace qorin::distro::detection {

const std::string& DetectError::unsupported_id() const {
  // Static, because the caller gets a reference that must outlive the call.
  static const std::string empty;
  if (const auto* u = std::get_if<Unsupported>(&value_)) return u->id;
  return empty;
}

std::string DetectError::to_string() const {
  if (const auto* u = std::get_if<Unsupported>(&value_)) return "unsupported distro: " + u->id;
  return "cannot read /etc/os-release";
}

}  // namespace qorin::distro::detection
