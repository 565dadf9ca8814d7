#pragma once

#include <optional>
#include <string>

namespace qorin::ops::monitor {

// The machine id, trimmed; absent when the file is missing or blank.
struct MachineIdentity {
  std::optional<std::string> value;

  static MachineIdentity from_raw(const std::optional<std::string>& raw);

  bool operator==(const MachineIdentity&) const = default;
};

}  // namespace qorin::ops::monitor
