#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/monitor/model/server_fingerprint_inputs.hpp"
#include "ops/monitor/monitor_host.hpp"

namespace qorin::ops::monitor {

// The machine id and the interface of the preferred IPv4 default route, each
// possibly absent; a missing machine-id file is no failure.
MonitorResult<ServerFingerprintInputs> get_server_fingerprint_inputs(
    const MonitorHost& host, const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::ops::monitor
