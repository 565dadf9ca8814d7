// BackupService: creates, restores, lists and deletes an account's local
// backups. Creation and restore stream progress items and end with one
// result item; progress never waits for the client (an item that finds the
// stream full is dropped), only the result does. Failures travel inside the
// replies; the status stays OK.
#pragma once

#include <cstddef>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/services/wire/answer.hpp"
#include "agent/v1/backup.pb.h"
#include "distro/distro.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/backup/database_catalog.hpp"
#include "ops/backup/model/backup_summary.hpp"
#include "ops/db/db_host.hpp"

namespace qorin::agent::services {

// Items a creation's or a restore's reply stream holds.
inline constexpr std::size_t kBackupStreamCapacity = 16;

// The account's databases as the database area lists them; any failure
// there is DatabasesUnlisted.
class DbHostCatalog final : public ops::backup::DatabaseCatalog {
 public:
  explicit DbHostCatalog(std::shared_ptr<const ops::db::DbHost> host) : host_(std::move(host)) {}
  core::Result<std::vector<core::validation::DatabaseName>, ops::backup::BackupError> databases_of(
      const core::validation::AccountName& account) const override;

 private:
  std::shared_ptr<const ops::db::DbHost> host_;
};

class BackupServiceImpl {
 public:
  // The reply stream of one creation or restore.
  template <class Item>
  class Stream {
   public:
    virtual ~Stream() = default;
    // Waits for room; false once the call is over (the item is dropped).
    virtual bool write(const Item& item) = 0;
    // Never waits: an item that finds no room, or a call that is over, is
    // dropped.
    virtual void try_write(const Item& item) = 0;
    virtual void finish() = 0;
  };

  BackupServiceImpl(std::shared_ptr<const ops::backup::BackupHost> host,
                    std::shared_ptr<const ops::db::DbHost> db, const distro::DistroAdapter& adapter)
      : host_(std::move(host)), db_(std::move(db)), adapter_(&adapter) {}

  void list_backups(server::CallHandle call, const v1::ListBackupsRequest& request,
                    Done<v1::ListBackupsResponse> done, server::BlockingPool& pool) const;
  void delete_backup(server::CallHandle call, const v1::DeleteBackupRequest& request,
                     Done<v1::DeleteBackupResponse> done, server::BlockingPool& pool) const;
  // No host work: every answer is an error.
  void probe_destination(server::CallHandle call, const v1::ProbeDestinationRequest& request,
                         Done<v1::ProbeDestinationResponse> done, server::BlockingPool& pool) const;
  // A refused request is one AgentError item. Otherwise one task on `pool`
  // (not awaited; it runs to its end when the client goes away) reports
  // progress, then writes the result item and ends the stream.
  void create_backup(server::CallHandle call, const v1::CreateBackupRequest& request,
                     std::shared_ptr<Stream<v1::CreateBackupResponse>> stream,
                     server::BlockingPool& pool = server::BlockingPool::global()) const;
  void restore_backup(server::CallHandle call, const v1::RestoreBackupRequest& request,
                      std::shared_ptr<Stream<v1::RestoreBackupResponse>> stream,
                      server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<const ops::backup::BackupHost> host_;
  std::shared_ptr<const ops::db::DbHost> db_;
  const distro::DistroAdapter* adapter_;
};

// The summary of a listing as the wire carries it.
v1::BackupInfo to_backup_info(const ops::backup::BackupSummary& summary);

// Adds the five methods to the route table, in route order.
void register_backup_service(server::RouteTable& routes, std::shared_ptr<const BackupServiceImpl> impl);

}  // namespace qorin::agent::services
