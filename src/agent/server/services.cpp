// The agent's services, built once and added to the route table in
// registration order: System, Accounts, Sites, Ssl, Php, Files, Db, Sftp, Ftps,
// Cron, Firewall, Monitor, Backup. Paths of services not registered here
// still pass the router and the guard, and are then answered UNIMPLEMENTED.
#include "agent/server/serve.hpp"
#include "agent/services/system/system_service.hpp"

namespace qorin::agent::server::seams {

void register_services(RouteTable& routes, distro::DistroInfo info,
                       const distro::DistroAdapter& adapter) {
  (void)adapter;
  services::register_system_service(
      routes, std::make_shared<const services::SystemServiceImpl>(std::move(info)));
}

}  // namespace qorin::agent::server::seams
