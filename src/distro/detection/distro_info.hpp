// The distribution the daemon runs on, as read once at start-up.
#pragma once

#include <cstdint>
#include <string>

namespace qorin::distro::detection {

// The two supported families; the numbers are the stored byte values.
enum class DistroFamily : std::uint8_t {
  Debian = 0,  // Debian and Ubuntu
  Rhel = 1,    // AlmaLinux and Rocky Linux
};

struct DistroInfo {
  // The ID value after unquoting, byte for byte: "ubuntu", "debian", "almalinux" or "rocky".
  std::string id;
  // The VERSION_ID value after unquoting; empty when the file has none.
  std::string version_id;
  DistroFamily family = DistroFamily::Debian;

  bool operator==(const DistroInfo&) const = default;
};

}  // namespace qorin::distro::detection
