// The agent's services, built once and added to the route table in
// registration order: System, Accounts, Sites, Ssl, Php, Files, Db, Sftp, Ftps,
// Cron, Firewall, Monitor, Backup. Paths of services not registered here
// still pass the router and the guard, and are then answered UNIMPLEMENTED.
#include "agent/server/serve.hpp"
#include "agent/services/files/files_service.hpp"
#include "agent/services/monitor/monitor_service.hpp"
#include "agent/services/system/system_service.hpp"
#include "ops/files/process_files_host.hpp"
#include "ops/monitor/process_monitor_host.hpp"

namespace qorin::agent::server::seams {

void register_services(RouteTable& routes, distro::DistroInfo info,
                       const distro::DistroAdapter& adapter) {
  services::register_system_service(
      routes, std::make_shared<const services::SystemServiceImpl>(std::move(info)));
  // Each service owns its process host for the life of the process.
  auto files = std::make_shared<ops::files::ProcessFilesHost>();
  services::register_files_service(routes,
                                   std::make_shared<const services::FilesServiceImpl>(files));
  auto monitor = std::make_shared<const ops::monitor::ProcessMonitorHost>();
  services::register_monitor_service(
      routes, std::make_shared<const services::MonitorServiceImpl>(monitor, adapter));
}

}  // namespace qorin::agent::server::seams
