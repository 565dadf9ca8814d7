/*
 * Builds each service with the hosts it needs and passes it to that service's register function,
 * which adds its routes. The services are created as shared const objects, so the handlers can
 * keep them alive after this function returns. The adapter is passed by reference throughout and
 * must outlive the routes. For Accounts the order matters: the system host feeds the account
 * operations, which feed the service, and the work-ending query is set before a service that
 * handles accounts is registered.
 */
#include "agent/services/register_services.hpp"

#include "agent/server/accounts_host.hpp"
#include "agent/services/accounts/accounts_service.hpp"
#include "agent/services/backup/backup_service.hpp"
#include "agent/services/cron/cron_service.hpp"
#include "agent/services/db/db_service.hpp"
#include "agent/services/files/files_service.hpp"
#include "agent/services/firewall/firewall_service.hpp"
#include "agent/services/ftps/ftps_service.hpp"
#include "agent/services/monitor/monitor_service.hpp"
#include "agent/services/php/php_service.hpp"
#include "agent/services/sftp/sftp_service.hpp"
#include "agent/services/sites/sites_service.hpp"
#include "agent/services/ssl/ssl_service.hpp"
#include "agent/services/system/system_service.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/backup/process_backup_host.hpp"
#include "ops/backup/rollback_set.hpp"
#include "ops/cron/process_cron_host.hpp"
#include "ops/db/process_db_host.hpp"
#include "ops/files/process_files_host.hpp"
#include "ops/firewall/process_firewall_host.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/monitor/process_monitor_host.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/ssl/process_ssl_host.hpp"

namespace qorin::agent::services {

void register_services(server::RouteTable& routes, distro::DistroInfo info,
                       const distro::DistroAdapter& adapter) {
  // info is moved into the System service, its only user here, and must not be read further down.
  register_system_service(routes, std::make_shared<const SystemServiceImpl>(std::move(info)));
  // Each service owns its process hosts for the life of the process. The
  // Accounts service makes its other areas' hosts, its own database host
  // among them, from the adapter.
  auto system_host = server::make_accounts_host(adapter);
  // Work of an account that its deletion or login lock ended says so.
  set_work_ending_query({&server::account_work_mark, &server::account_work_ended_answer});
  // The operations object receives its own share of system_host, so the local pointer can go out
  // of scope at the end of this function.
  auto operations = std::make_shared<const ops::accounts::AccountOperations>(system_host, adapter);
  register_accounts_service(routes, std::make_shared<const AccountsServiceImpl>(operations));
  register_sites_service(routes, std::make_shared<const SitesServiceImpl>(adapter));
  register_ssl_service(routes, std::make_shared<const SslServiceImpl>(
                                   std::make_shared<ops::ssl::ProcessSslHost>(), adapter));
  // The host is created non-const because PhpServiceImpl takes a shared pointer to a mutable
  // PhpHost.
  register_php_service(routes, std::make_shared<const PhpServiceImpl>(
                                   std::make_shared<ops::php::ProcessPhpHost>(), adapter));
  // Files gets a host but no adapter.
  register_files_service(routes, std::make_shared<const FilesServiceImpl>(
                                     std::make_shared<ops::files::ProcessFilesHost>()));
  // Besides its host, the Db service receives a callback that answers whether a restore owns a
  // given database.
  register_db_service(routes, std::make_shared<const DbServiceImpl>(
                                  std::make_shared<const ops::db::ProcessDbHost>(adapter),
                                  [](const std::string& database) {
                                    // The question is put to the backup area at each call, so the
                                    // answer reflects that moment and not start-up. The lambda
                                    // captures nothing, so it can be kept for any length of time.
                                    return ops::backup::restore_owns_database(database);
                                  }));
  // This constructor creates the SFTP, logins and database hosts itself, so only the adapter is
  // passed.
  register_sftp_service(routes, std::make_shared<const SftpServiceImpl>(adapter));
  register_ftps_service(routes, std::make_shared<const FtpsServiceImpl>(
                                    std::make_shared<const ops::ftps::ProcessFtpsHost>(), adapter));
  // The adapter is given twice, once to the host and once to the service, and both must get the
  // same one to agree on the distribution.
  register_cron_service(routes, std::make_shared<const CronServiceImpl>(
                                    std::make_shared<const ops::cron::ProcessCronHost>(adapter),
                                    adapter));
  register_firewall_service(
      routes, std::make_shared<const FirewallServiceImpl>(
                  std::make_shared<const ops::firewall::ProcessFirewallHost>(), adapter));
  // The service stores the adapter's address, not a copy, so a temporary adapter would leave its
  // readings with a dangling pointer.
  register_monitor_service(
      routes, std::make_shared<const MonitorServiceImpl>(
                  std::make_shared<const ops::monitor::ProcessMonitorHost>(), adapter));
  // The Backup service has a database host of its own, not the Db service's.
  register_backup_service(
      routes, std::make_shared<const BackupServiceImpl>(
                  std::make_shared<const ops::backup::ProcessBackupHost>(adapter),
                  std::make_shared<const ops::db::ProcessDbHost>(adapter), adapter));
}

}  // namespace qorin::agent::services
