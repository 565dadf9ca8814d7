/*
 * Keeps one table of the protocol's methods and answers routing questions from it. The rows of
 * build_catalogue() are the single source: on first use tables() builds them and derives the
 * service list and two lookup maps, which stay unchanged afterwards. A request's :path goes
 * through route_path() first, because the lookups compare bytes and a query string would spoil the
 * match. Then find_method() gives the exact method, while service_for_path() still recognises the
 * service when the method part is unknown.
 */
#include "agent/rpc/catalogue.hpp"

#include <unordered_map>

#include "agent/v1/accounts.pb.h"
#include "agent/v1/backup.pb.h"
#include "agent/v1/cron.pb.h"
#include "agent/v1/db.pb.h"
#include "agent/v1/files.pb.h"
#include "agent/v1/firewall.pb.h"
#include "agent/v1/ftps.pb.h"
#include "agent/v1/monitor.pb.h"
#include "agent/v1/php.pb.h"
#include "agent/v1/sftp.pb.h"
#include "agent/v1/sites.pb.h"
#include "agent/v1/ssl.pb.h"
#include "agent/v1/system.pb.h"

namespace qorin::agent::rpc {
namespace {

namespace v1 = ::qorin::agent::v1;

// Builds a row from bare names by stringizing and joining literals, so every view in it has static
// storage. SystemService and GetAgentInfo give the path
// "/qorin.agent.v1.SystemService/GetAgentInfo" and the descriptors of GetAgentInfoRequest and
// GetAgentInfoResponse. A method without such message types does not compile, but the service name
// is only text, so a misspelt one does.
#define QORIN_METHOD(SERVICE, METHOD, KIND)                                         \
  MethodInfo {                                                                      \
    "qorin.agent.v1." #SERVICE, #METHOD, "/qorin.agent.v1." #SERVICE "/" #METHOD,   \
        MethodKind::KIND, v1::METHOD##Request::descriptor(),                        \
        v1::METHOD##Response::descriptor()                                          \
  }

// Keep the rows of one service together: Tables starts a new service whenever the name differs
// from the row before. The order of the groups also fixes the service indexes.
std::vector<MethodInfo> build_catalogue() {
  return {
      QORIN_METHOD(SystemService, GetAgentInfo, Unary),

      QORIN_METHOD(AccountsService, CreateAccount, Unary),
      QORIN_METHOD(AccountsService, SuspendAccount, Unary),
      QORIN_METHOD(AccountsService, UnsuspendAccount, Unary),
      QORIN_METHOD(AccountsService, GetAccountSuspensionState, Unary),
      QORIN_METHOD(AccountsService, DeleteAccount, Unary),
      QORIN_METHOD(AccountsService, SetAccountQuota, Unary),
      QORIN_METHOD(AccountsService, GetAccountUsage, Unary),
      QORIN_METHOD(AccountsService, RepairAccountHomeGroups, Unary),

      QORIN_METHOD(SitesService, CreateSite, Unary),
      QORIN_METHOD(SitesService, UpdateSitePhpVersion, Unary),
      QORIN_METHOD(SitesService, EnableSite, Unary),
      QORIN_METHOD(SitesService, DisableSite, Unary),
      QORIN_METHOD(SitesService, DeleteSite, Unary),
      QORIN_METHOD(SitesService, TailSiteLog, ServerStreaming),
      QORIN_METHOD(SitesService, ReloadWebServer, Unary),

      QORIN_METHOD(SslService, InstallCertificate, Unary),
      QORIN_METHOD(SslService, RemoveCertificate, Unary),
      QORIN_METHOD(SslService, GenerateSelfSigned, Unary),

      QORIN_METHOD(PhpService, ListPhpVersions, Unary),
      QORIN_METHOD(PhpService, InstallPhpVersion, ServerStreaming),

      QORIN_METHOD(FilesService, ListDirectory, Unary),
      QORIN_METHOD(FilesService, ReadFile, ServerStreaming),
      QORIN_METHOD(FilesService, WriteFile, ClientStreaming),
      QORIN_METHOD(FilesService, DeleteEntry, Unary),
      QORIN_METHOD(FilesService, MoveEntry, Unary),
      QORIN_METHOD(FilesService, CreateDirectory, Unary),
      QORIN_METHOD(FilesService, ChangePermissions, Unary),
      QORIN_METHOD(FilesService, CreateArchive, Unary),
      QORIN_METHOD(FilesService, ExtractArchive, Unary),

      QORIN_METHOD(DbService, CreateDatabase, Unary),
      QORIN_METHOD(DbService, DropDatabase, Unary),
      QORIN_METHOD(DbService, ListDatabases, Unary),
      QORIN_METHOD(DbService, SetDatabasePassword, Unary),
      QORIN_METHOD(DbService, GetDatabaseSize, Unary),
      QORIN_METHOD(DbService, RepairDatabaseGrants, Unary),

      QORIN_METHOD(SftpService, CreateSftpUser, Unary),
      QORIN_METHOD(SftpService, SetSftpPassword, Unary),
      QORIN_METHOD(SftpService, DeleteSftpUser, Unary),
      QORIN_METHOD(SftpService, SetAccountLoginsLocked, Unary),

      QORIN_METHOD(FtpsService, EnableFtps, Unary),
      QORIN_METHOD(FtpsService, DisableFtps, Unary),
      QORIN_METHOD(FtpsService, GetFtpsStatus, Unary),
      QORIN_METHOD(FtpsService, ReloadFtpsTls, Unary),
      QORIN_METHOD(FtpsService, CreateFtpsUser, Unary),
      QORIN_METHOD(FtpsService, SetFtpsPassword, Unary),
      QORIN_METHOD(FtpsService, DeleteFtpsUser, Unary),

      QORIN_METHOD(CronService, ListCronEntries, Unary),
      QORIN_METHOD(CronService, CreateCronEntry, Unary),
      QORIN_METHOD(CronService, UpdateCronEntry, Unary),
      QORIN_METHOD(CronService, DeleteCronEntry, Unary),
      QORIN_METHOD(CronService, SetCronEntryEnabled, Unary),
      QORIN_METHOD(CronService, GetCronEntryOutput, Unary),
      QORIN_METHOD(CronService, GetCronEnvironment, Unary),
      QORIN_METHOD(CronService, SetCronEnvironment, Unary),
      QORIN_METHOD(CronService, SetAccountCronSuspended, Unary),

      QORIN_METHOD(FirewallService, ListRules, Unary),
      QORIN_METHOD(FirewallService, AllowPort, Unary),
      QORIN_METHOD(FirewallService, DenyPort, Unary),
      QORIN_METHOD(FirewallService, BanAddress, Unary),
      QORIN_METHOD(FirewallService, UnbanAddress, Unary),
      QORIN_METHOD(FirewallService, ListBans, Unary),

      QORIN_METHOD(MonitorService, GetHostMetrics, Unary),
      QORIN_METHOD(MonitorService, GetServiceStatuses, Unary),
      QORIN_METHOD(MonitorService, GetAccountsDiskUsage, Unary),
      QORIN_METHOD(MonitorService, GetSftpJailStatus, Unary),
      QORIN_METHOD(MonitorService, GetQuotaEnforceability, Unary),
      QORIN_METHOD(MonitorService, GetServerFingerprintInputs, Unary),

      QORIN_METHOD(BackupService, CreateBackup, ServerStreaming),
      QORIN_METHOD(BackupService, RestoreBackup, ServerStreaming),
      QORIN_METHOD(BackupService, ListBackups, Unary),
      QORIN_METHOD(BackupService, DeleteBackup, Unary),
      QORIN_METHOD(BackupService, ProbeDestination, Unary),
  };
}

#undef QORIN_METHOD

// The maps refer to the rows in `methods`, which is filled before the constructor body runs and
// must not be changed later: a reallocation would leave the pointers in by_path dangling. A copy
// of this struct would also still point into the original's rows.
struct Tables {
  std::vector<MethodInfo> methods = build_catalogue();
  std::vector<std::string_view> services;
  std::unordered_map<std::string_view, const MethodInfo*> by_path;
  std::unordered_map<std::string_view, std::size_t> service_index;

  Tables() {
    for (const MethodInfo& m : methods) {
      // Only the last name is compared, so a service split into two groups would be listed twice,
      // while service_index kept its first position.
      if (services.empty() || services.back() != m.service) {
        // The size before the push is the position the name is about to get: SystemService gets 0,
        // AccountsService 1.
        service_index.emplace(m.service, services.size());
        services.push_back(m.service);
      }
      by_path.emplace(m.path, &m);
    }
  }
};

const Tables& tables() {
  // Built by the first caller; C++ makes other threads wait until this initialisation is done, and
  // later reads need no lock because the tables are const.
  static const Tables t;
  return t;
}

}  // namespace

const std::vector<MethodInfo>& catalogue() { return tables().methods; }

const std::vector<std::string_view>& service_names() { return tables().services; }

const MethodInfo* find_method(std::string_view path) {
  const auto& by_path = tables().by_path;
  auto it = by_path.find(path);
  // The pointer refers to a row of the static table, so callers may keep it and must not delete
  // it.
  return it == by_path.end() ? nullptr : it->second;
}

std::optional<std::size_t> service_for_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // The search starts at 1 to pass over the leading slash. In
  // "/qorin.agent.v1.SystemService/GetAgentInfo" it finds position 29, and the 28 characters from
  // position 1 are the service name.
  std::size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return std::nullopt;
  const auto& index = tables().service_index;
  auto it = index.find(path.substr(1, slash - 1));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::string_view route_path(std::string_view uri) {
  // Without a "?" find() returns npos and substr() keeps the whole text; "?x=1" leaves an empty
  // path, which becomes "/". Otherwise the result is a view into `uri` and is valid only as long
  // as the caller's buffer.
  std::string_view path = uri.substr(0, uri.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

}  // namespace qorin::agent::rpc
