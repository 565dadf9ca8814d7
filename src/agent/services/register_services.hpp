// Every service of the daemon, built once and added to the route table in
// registration order: System, Accounts, Sites, Ssl, Php, Files, Db, Sftp, Ftps,
// Cron, Firewall, Monitor, Backup. Paths of services not registered here
// still pass the router and the guard, and are then answered UNIMPLEMENTED.
#pragma once

#include "agent/server/routes.hpp"
#include "distro/distro.hpp"

namespace qorin::agent::services {

void register_services(server::RouteTable& routes, distro::DistroInfo info,
                       const distro::DistroAdapter& adapter);

}  // namespace qorin::agent::services
