#pragma once

#include "ops/monitor/model/machine_identity.hpp"
#include "ops/monitor/model/primary_interface.hpp"

namespace qorin::ops::monitor {

// The facts a client forms a server fingerprint from; the agent forms none.
struct ServerFingerprintInputs {
  MachineIdentity machine_id;
  PrimaryInterface primary_interface;

  bool operator==(const ServerFingerprintInputs&) const = default;
};

}  // namespace qorin::ops::monitor
