// The port part of a rule line.
#pragma once

#include <optional>
#include <string_view>

#include "core/validation/port.hpp"

namespace qorin::ops::firewall {

// A single port as the renderer writes it: ASCII digits only, no sign, no
// leading zero, 1 to 65535.
std::optional<core::validation::Port> parse_port(std::string_view text);

// One port, or a range whose first port is below its last.
struct PortSpan {
  core::validation::Port first;
  std::optional<core::validation::Port> last;

  // "80" or "5000-5010", split at the first "-"; "80-80", "90-80" and
  // "1-2-3" are not spans.
  static std::optional<PortSpan> parse_rendered(std::string_view text);
};

}  // namespace qorin::ops::firewall
