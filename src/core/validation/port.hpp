// A TCP or UDP port, 1 to 65535, built from a 32-bit request number.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace qorin::core::validation {

struct PortError {
  enum class Kind { Zero, TooHigh };
  Kind kind = Kind::Zero;
  std::uint32_t value = 0;  // TooHigh
  std::string message() const;
  bool operator==(const PortError&) const = default;
};

class Port {
 public:
  static Result<Port, PortError> parse(std::uint32_t value);

  std::uint16_t value() const { return value_; }

  bool operator==(const Port&) const = default;
  std::strong_ordering operator<=>(const Port&) const = default;

 private:
  explicit Port(std::uint16_t value) : value_(value) {}
  std::uint16_t value_;
};

}  // namespace qorin::core::validation
