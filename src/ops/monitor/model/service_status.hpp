#pragma once

#include <cstdint>
#include <string>

namespace qorin::ops::monitor {

enum class ServiceState : std::uint8_t {
  Running = 0,
  Stopped = 1,        // failed, or inactive with nothing waiting to start it
  Indeterminate = 2,  // changing, not installed, waiting behind a socket, or unknown
};

// One managed unit's condensed state. The list comes in the adapter's order of
// managed units: web server, database server, cron daemon, SSH server.
struct ServiceStatus {
  std::string unit;
  ServiceState state = ServiceState::Indeterminate;
  std::string detail;

  bool operator==(const ServiceStatus&) const = default;
};

}  // namespace qorin::ops::monitor
