/*
 * Narrows a 32-bit number to a port and words the two possible refusals.
 */
#include "core/validation/port.hpp"

namespace qorin::core::validation {

std::string PortError::message() const {
  switch (kind) {
    case Kind::Zero:
      return "a port cannot be 0";
    case Kind::TooHigh:
      return "`" + std::to_string(value) + "` is above the highest port, 65535";
  }
  return {};
}

Result<Port, PortError> Port::parse(std::uint32_t value) {
  if (value == 0) return Err{PortError{PortError::Kind::Zero, 0}};
  // Must precede the narrowing cast, which would turn 65536 into 0 and 65537 into 1.
  if (value > 65535) return Err{PortError{PortError::Kind::TooHigh, value}};
  return Port(static_cast<std::uint16_t>(value));
}

}  // namespace qorin::core::validation
