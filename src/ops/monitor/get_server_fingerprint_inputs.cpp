/*
 * Gathers two raw host texts, the machine id first and then the IPv4 routes, and leaves their
 * interpretation to the model types; the first failed read ends it.
 */
#include "ops/monitor/get_server_fingerprint_inputs.hpp"

namespace qorin::ops::monitor {

MonitorResult<ServerFingerprintInputs> get_server_fingerprint_inputs(
    const MonitorHost& host, const distro::adapter::DistroAdapter& adapter) {
  auto machine_id = host.read_machine_id(std::string(adapter.machine_id_path()));
  if (!machine_id) return core::Err{machine_id.error()};
  auto routes = host.read_ipv4_routes();
  if (!routes) return core::Err{routes.error()};
  return ServerFingerprintInputs{MachineIdentity::from_raw(*machine_id),
                                 PrimaryInterface::from_ipv4_routes(*routes)};
}

}  // namespace qorin::ops::monitor
