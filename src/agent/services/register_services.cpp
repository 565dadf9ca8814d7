#include "agent/services/register_services.hpp"

#include "agent/services/accounts/accounts_service.hpp"
#include "agent/services/backup/backup_service.hpp"
#include "agent/services/cron/cron_service.hpp"
#include "agent/services/db/db_service.hpp"
#include "agent/services/files/files_service.hpp"
#include "agent/services/firewall/firewall_service.hpp"
#include "agent/services/monitor/monitor_service.hpp"
#include "agent/services/php/php_service.hpp"
#include "agent/services/sftp/sftp_service.hpp"
#include "agent/services/sites/sites_service.hpp"
#include "agent/services/system/system_service.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/process_system_host.hpp"
#include "ops/backup/process_backup_host.hpp"
#include "ops/cron/process_cron_host.hpp"
#include "ops/db/process_db_host.hpp"
#include "ops/files/process_files_host.hpp"
#include "ops/firewall/process_firewall_host.hpp"
#include "ops/monitor/process_monitor_host.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/sftp/process_sftp_host.hpp"
#include "ops/sites/process_site_host.hpp"

namespace qorin::agent::services {

void register_services(server::RouteTable& routes, distro::DistroInfo info,
                       const distro::DistroAdapter& adapter) {
  register_system_service(routes, std::make_shared<const SystemServiceImpl>(std::move(info)));
  // Each service owns its process host for the life of the process.
  auto system_host = std::make_shared<const ops::accounts::ProcessSystemHost>(adapter);
  auto operations = std::make_shared<const ops::accounts::AccountOperations>(system_host, adapter);
  register_accounts_service(routes, std::make_shared<const AccountsServiceImpl>(operations));
  auto php = std::make_shared<ops::php::ProcessPhpHost>();
  register_sites_service(routes, std::make_shared<const SitesServiceImpl>(
                                     std::make_shared<ops::sites::ProcessSiteHost>(), php, adapter));
  register_php_service(routes, std::make_shared<const PhpServiceImpl>(php, adapter));
  auto files = std::make_shared<ops::files::ProcessFilesHost>();
  register_files_service(routes, std::make_shared<const FilesServiceImpl>(files));
  auto db = std::make_shared<const ops::db::ProcessDbHost>(adapter);
  register_db_service(routes, std::make_shared<const DbServiceImpl>(db));
  auto sftp = std::make_shared<ops::sftp::ProcessSftpHost>();
  register_sftp_service(routes, std::make_shared<const SftpServiceImpl>(sftp, adapter));
  auto cron = std::make_shared<const ops::cron::ProcessCronHost>(adapter);
  register_cron_service(routes, std::make_shared<const CronServiceImpl>(cron, adapter));
  auto firewall = std::make_shared<const ops::firewall::ProcessFirewallHost>();
  register_firewall_service(routes, std::make_shared<const FirewallServiceImpl>(firewall, adapter));
  auto monitor = std::make_shared<const ops::monitor::ProcessMonitorHost>();
  register_monitor_service(routes, std::make_shared<const MonitorServiceImpl>(monitor, adapter));
  auto backup = std::make_shared<const ops::backup::ProcessBackupHost>(adapter);
  register_backup_service(routes, std::make_shared<const BackupServiceImpl>(backup, db, adapter));
}

}  // namespace qorin::agent::services
