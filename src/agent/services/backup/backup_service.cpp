/*
 * Serves backup requests: each method validates its input first and refuses a bad request before
 * any work is queued. Listing and deletion then run one operation and give a single reply.
 * Creation and restore answer on a stream instead: a sink turns the operation's reports into
 * progress items while it runs, then a completion callback writes one result or error item and
 * finishes the stream. The sink, the work and the callback share ownership of that stream.
 * Registration at the end wraps each method in a route.
 */
#include "agent/services/backup/backup_service.hpp"

#include <string>
#include <utility>

#include "agent/rpc/envelope.hpp"
#include "agent/services/backup/backup_status.hpp"
#include "agent/services/backup/validated_restore.hpp"
#include "agent/services/wire/handlers.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "core/process/account_work.hpp"
#include "ops/backup/create_backup.hpp"
#include "ops/backup/delete_backup.hpp"
#include "ops/backup/list_backups.hpp"
#include "ops/backup/restore_backup.hpp"
#include "ops/db/list_databases.hpp"
#include "ops/ftps/model/ftps_jail.hpp"
#include "ops/logins/process_logins_host.hpp"
#include "ops/logins/rebind_account_jails.hpp"
#include "ops/sftp/model/account_jail.hpp"
#include "core/log.hpp"

namespace qorin::agent::services {

namespace {

namespace ob = qorin::ops::backup;
using CreateItem = v1::CreateBackupResponse;
using RestoreItem = v1::RestoreBackupResponse;
using backup_status::to_agent_error;

// Works for both streaming responses because each has a progress message with the same two fields.
// The stage text is copied, so the item does not depend on the view's storage.
template <class Item>
Item progress_item(std::string_view stage, std::uint32_t percent) {
  Item item;
  item.mutable_progress()->set_percent(percent);
  item.mutable_progress()->set_stage(std::string(stage));
  return item;
}

// Passed to create_backup, which calls it from inside the work. Reports go through try_write,
// which returns nothing, so a progress item that cannot be delivered does not fail the backup; the
// final item uses write instead.
class ChannelProgressSink final : public ob::ProgressSink {
 public:
  explicit ChannelProgressSink(std::shared_ptr<BackupServiceImpl::Stream<CreateItem>> stream)
      : stream_(std::move(stream)) {}
  void report(ob::BackupStage stage, std::uint32_t percent) override {
    stream_->try_write(progress_item<CreateItem>(ob::stage_text(stage), percent));
  }

 private:
  std::shared_ptr<BackupServiceImpl::Stream<CreateItem>> stream_;
};

// The same bridge for restores, kept apart because the interface, the stage type and the stream's
// item type all differ.
class ChannelRestoreSink final : public ob::RestoreSink {
 public:
  explicit ChannelRestoreSink(std::shared_ptr<BackupServiceImpl::Stream<RestoreItem>> stream)
      : stream_(std::move(stream)) {}
  void report(ob::RestoreStage stage, std::uint32_t percent) override {
    stream_->try_write(progress_item<RestoreItem>(ob::restore_stage_text(stage), percent));
  }

 private:
  std::shared_ptr<BackupServiceImpl::Stream<RestoreItem>> stream_;
};

void fill_manifest(const ob::BackupManifest& m, v1::BackupManifest* out) {
  out->set_version(m.version);
  out->set_account(m.account);
  out->set_backup_id(m.backup_id);
  out->set_created_at_unix(m.created_at_unix);
  out->set_home_bytes(m.home_bytes);
  for (const auto& d : m.databases) {
    v1::ManifestDatabase* entry = out->add_databases();
    entry->set_name(d.name);
    entry->set_bytes(d.bytes);
    entry->set_sha256(d.sha256);
  }
  out->set_agent_version(m.agent_version);
  // The uid is optional in the manifest. Without one the field is left unset, since a filler such
  // as 0 would read as root's uid.
  if (m.account_uid) out->set_account_uid(*m.account_uid);
}

}  // namespace

core::Result<std::vector<core::validation::DatabaseName>, ob::BackupError> DbHostCatalog::databases_of(
    const core::validation::AccountName& account) const {
  auto listed = ops::db::list_databases(*host_, account);
  // A failed listing must stay an error: an empty list would look like an account without
  // databases, and the backup would leave them out unnoticed.
  if (!listed) return core::Err{ob::BackupError(ob::BackupError::Kind::DatabasesUnlisted)};
  std::vector<core::validation::DatabaseName> names;
  names.reserve(listed->size());
  for (auto& summary : *listed) names.push_back(std::move(summary.name));
  return names;
}

// Every backup found gets an entry with its id, readable or not, so one damaged backup does not
// hide the others from the listing.
v1::BackupInfo to_backup_info(const ob::BackupSummary& summary) {
  v1::BackupInfo info;
  info.set_backup_id(summary.backup_id);
  if (summary.state.readable()) {
    const ob::ReadableBackup& r = summary.state.readable_backup();
    // Size and checksum are sent twice, here and inside `readable`, from the same source; a change
    // to one place needs the other. For an unreadable backup these outer fields stay at their
    // defaults.
    info.set_artifact_bytes(r.artifact_bytes);
    info.set_created_at_unix(r.manifest.created_at_unix);
    info.set_artifact_sha256(r.artifact_sha256);
    v1::ReadableBackup* readable = info.mutable_readable();
    fill_manifest(r.manifest, readable->mutable_manifest());
    readable->set_artifact_bytes(r.artifact_bytes);
    readable->set_artifact_sha256(r.artifact_sha256);
  } else {
    const ob::UnreadableReason& reason = summary.state.unreadable_reason();
    v1::UnreadableReason* out = info.mutable_unreadable();
    // The wire numbers are written out, so reordering the ops enumerators does not change them.
    // Only UnknownVersion carries a version.
    switch (reason.kind()) {
      case ob::UnreadableReason::Kind::Corrupt:
        out->set_kind(1);
        break;
      case ob::UnreadableReason::Kind::UnknownVersion:
        out->set_kind(2);
        out->set_version(reason.version());
        break;
      case ob::UnreadableReason::Kind::NotARegularFile:
        out->set_kind(3);
        break;
    }
  }
  return info;
}

void BackupServiceImpl::list_backups(server::CallHandle call, const v1::ListBackupsRequest& request,
                                     Done<v1::ListBackupsResponse> done, server::BlockingPool& pool) const {
  auto account = validated_account(request.account_username());
  if (!account) return refuse(std::move(account).error(), done);
  // A deleted account's backups stay under its name until deleted.
  ForAccount who{*account, ForAccount::Check::HostingOrGone};
  answer<v1::ListBackupsResponse>(
      std::move(call), std::move(who), labels::kBackupListing, &to_agent_error,
      [a = std::move(*account)] {
        // Listing takes no destination from the request and looks under the default local root,
        // whereas creation and deletion use the root that validation returned.
        return ob::list_backups(core::validation::LocalBackupRoot::default_root(), a);
      },
      [](const std::vector<ob::BackupSummary>& summaries) {
        v1::ListBackupsOk ok;
        for (const auto& s : summaries) *ok.add_backups() = to_backup_info(s);
        return ok;
      },
      std::move(done), pool);
}

void BackupServiceImpl::delete_backup(server::CallHandle call, const v1::DeleteBackupRequest& request,
                                      Done<v1::DeleteBackupResponse> done, server::BlockingPool& pool) const {
  // Deletion is addressed by the same three inputs as creation, so it shares that validation. An
  // absent destination is passed as nullptr because protobuf's accessor would return a default
  // instance, which looks like a destination that was sent empty.
  auto checked = backup::validated_creation(request.account_username(), request.backup_id(),
                                            request.has_destination() ? &request.destination() : nullptr);
  if (!checked) return refuse(std::move(checked).error(), done);
  // Built before the lambda below moves *checked away; the other way round it would read a
  // moved-from account.
  ForAccount who{checked->account, ForAccount::Check::HostingOrGone};
  answer<v1::DeleteBackupResponse>(
      std::move(call), std::move(who), labels::kBackupDeletion, &to_agent_error,
      [c = std::move(*checked)] { return ob::delete_backup(c.root, c.account, c.backup_id); },
      empty_ok<v1::DeleteBackupOk>, std::move(done), pool);
}

void BackupServiceImpl::probe_destination(server::CallHandle, const v1::ProbeDestinationRequest& request,
                                          Done<v1::ProbeDestinationResponse> done,
                                          server::BlockingPool&) const {
  auto root = backup::validated_destination(request.has_destination() ? &request.destination() : nullptr);
  // Both outcomes are refusals: a destination that passes validation gets the remote-destination
  // refusal, any other gets its validation error. Nothing is run, so the call handle and the pool
  // stay unnamed.
  refuse(root ? backup::remote_destination_refused() : std::move(root).error(), done);
}

void BackupServiceImpl::create_backup(server::CallHandle call, const v1::CreateBackupRequest& request,
                                      std::shared_ptr<Stream<CreateItem>> stream,
                                      server::BlockingPool& pool) const {
  auto checked = backup::validated_creation(request.account_username(), request.backup_id(),
                                            request.has_destination() ? &request.destination() : nullptr);
  if (!checked) {
    // A streaming method has no `done` to refuse through, so the refusal is the stream's only
    // item. Without finish() the stream would be left open after it.
    CreateItem item;
    *item.mutable_error() = std::move(checked).error();
    stream->write(item);
    stream->finish();
    return;
  }
  ForAccount who{checked->account};
  // The lambdas capture their own values and not `this` or the request, because they may run after
  // this method has returned.
  run_blocking(
      std::move(call), std::move(who), labels::kBackupCreation, &to_agent_error,
      [host = host_, db = db_, c = std::move(*checked), stream] {
        // Its dumps and its archiver are work the account's deletion and
        // login lock end.
        const core::AccountWorkScope work(c.account.as_str());
        // Declared after the work scope and so destroyed before it: everything the backup does
        // through the catalog and the sink happens while the scope is in force.
        DbHostCatalog catalog(db);
        ChannelProgressSink sink(stream);
        return ob::create_backup(*host, catalog, c.account, c.backup_id, c.root, sink);
      },
      [stream](Outcome<ob::BackupSummary> outcome) {
        // The order of the tests matters: the state can be read only once the outcome is known to
        // hold a value, and readable_backup() only once the state is readable. A backup reported
        // as created but unreadable is answered as a host failure.
        CreateItem last;
        if (!outcome) {
          *last.mutable_error() = std::move(outcome).error();
        } else if (!outcome->state.readable()) {
          *last.mutable_error() =
              rpc::make_agent_error(rpc::AgentErrorCode::HostFailure, "the created backup describes nothing");
        } else {
          const ob::ReadableBackup& r = outcome->state.readable_backup();
          last.mutable_ok()->set_artifact_bytes(r.artifact_bytes);
          last.mutable_ok()->set_artifact_sha256(r.artifact_sha256);
          last.mutable_ok()->set_database_count(r.manifest.databases.size());
        }
        // Shared by all three branches, so the stream ends with exactly one closing item on
        // success and on failure.
        stream->write(last);
        stream->finish();
      },
      pool);
}

namespace {

// The logins' jails still hold the home that the restore parked and removed:
// mount the restored one into them. The restore itself has succeeded either
// way, so a unit that cannot be restarted is only reported here.
void rebind_jails(const distro::adapter::DistroAdapter& adapter, const core::validation::AccountName& account) {
  const ops::logins::ProcessLoginsHost logins;
  // One call covers the account's SFTP and FTPS jails through the two base directories. It returns
  // the units that failed: none logs nothing, two log two warnings.
  const auto failed = ops::logins::rebind_account_jails(
      logins, adapter, account, {ops::sftp::model::kSftpJailBase, ops::ftps::model::kFtpsJailBase});
  for (const std::string& unit : failed) {
    log::warn("qorin_agent::services::backup",
              "a login jail still shows the home the restore replaced; restart its mount unit",
              {{"account", account.str()}, {"unit", unit}});
  }
}

}  // namespace

void BackupServiceImpl::restore_backup(server::CallHandle call, const v1::RestoreBackupRequest& request,
                                       std::shared_ptr<Stream<RestoreItem>> stream,
                                       server::BlockingPool& pool) const {
  // The request is read here and not again: the work uses the checked values in `r`, so the
  // request need not outlive this call.
  auto checked = backup::validated_restoration(request, *adapter_);
  if (!checked) {
    RestoreItem item;
    *item.mutable_error() = std::move(checked).error();
    stream->write(item);
    stream->finish();
    return;
  }
  ForAccount who{checked->account};
  run_blocking(
      std::move(call), std::move(who), labels::kBackupRestore, &to_agent_error,
      [host = host_, adapter = adapter_, r = std::move(*checked), stream] {
        // Its unpack, hand-over walk and loads are work the account's
        // deletion and login lock end: each step then fails as a kill of
        // the daemon there would leave it, for the restore's recovery.
        const core::AccountWorkScope work(r.account.as_str());
        ChannelRestoreSink sink(stream);
        auto restored = ob::restore_backup(*host, r.account, r.restore.backup_id, r.restore.root,
                                           r.restore.allowed, r.restore.expected_sha256, r.web_group_id, sink);
        // Only a replaced home leaves the jails on the old one, so a restore of databases alone
        // skips this. It runs before the result is returned, so the client sees the ok item after
        // the remounts have been tried.
        if (restored && restored->home_restored) rebind_jails(*adapter, r.account);
        return restored;
      },
      [stream](Outcome<ob::RestoreOutcome> outcome) {
        RestoreItem last;
        if (!outcome) {
          *last.mutable_error() = std::move(outcome).error();
        } else {
          last.mutable_ok()->set_home_restored(outcome->home_restored);
          // Both counts are sent as reported and not compared here: 2 restored of 3 selected would
          // still go out as an ok item, for the client to judge.
          last.mutable_ok()->set_databases_restored(outcome->databases_restored);
          last.mutable_ok()->set_databases_selected(outcome->databases_selected);
        }
        stream->write(last);
        stream->finish();
      },
      pool);
}

namespace {

// Adapts the RPC layer's ItemWriter to the Stream interface, so the service methods depend only on
// that interface and can be driven by another implementation.
template <class Item>
class WriterStream final : public BackupServiceImpl::Stream<Item> {
 public:
  explicit WriterStream(ItemWriter<Item> writer) : writer_(std::move(writer)) {}
  bool write(const Item& item) override { return writer_.write(item); }
  // The writer's result is dropped on purpose: callers of try_write have no use for knowing
  // whether a progress item was taken.
  void try_write(const Item& item) override { (void)writer_.try_write(item); }
  void finish() override { writer_.finish(); }

 private:
  ItemWriter<Item> writer_;
};

}  // namespace

// Each route holds `impl`, which keeps the service alive as long as the table can call it. The
// prefix ends in a slash, so method names are appended bare.
void register_backup_service(server::RouteTable& routes, std::shared_ptr<const BackupServiceImpl> impl) {
  const std::string prefix = "/qorin.agent.v1.BackupService/";
  routes.add(prefix + "CreateBackup",
             server_streaming<v1::CreateBackupRequest, CreateItem>(
                 [impl](server::CallHandle call, v1::CreateBackupRequest request, ItemWriter<CreateItem> items) {
                   // `request` belongs to this lambda and is passed by reference, so it is gone
                   // once the lambda returns, possibly before the backup has run.
                   impl->create_backup(std::move(call), request,
                                       std::make_shared<WriterStream<CreateItem>>(std::move(items)));
                 },
                 kBackupStreamCapacity));
  routes.add(prefix + "RestoreBackup",
             server_streaming<v1::RestoreBackupRequest, RestoreItem>(
                 [impl](server::CallHandle call, v1::RestoreBackupRequest request, ItemWriter<RestoreItem> items) {
                   impl->restore_backup(std::move(call), request,
                                        std::make_shared<WriterStream<RestoreItem>>(std::move(items)));
                 },
                 kBackupStreamCapacity));
  routes.add(prefix + "ListBackups", method_route(impl, &BackupServiceImpl::list_backups));
  routes.add(prefix + "DeleteBackup", method_route(impl, &BackupServiceImpl::delete_backup));
  routes.add(prefix + "ProbeDestination", method_route(impl, &BackupServiceImpl::probe_destination));
}

}  // namespace qorin::agent::services
