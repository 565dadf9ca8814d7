// The whole deletion, in its fixed order: the account's processes, its
// logins locked, its processes again, the deletion record, databases, SFTP
// and FTPS logins, crontab (under the cron lock), PHP-FPM pools, crontab
// again, then the user, its home (outside the writers' turn) and the record
// removed. Nothing is
// rolled back; a repeat runs every step again, and each step finds what an
// earlier attempt already removed gone. A deletion cut after userdel
// rewrote the password database is finished from its record.
#include <filesystem>
#include <string_view>

#include "core/log.hpp"
#include "core/process/account_work.hpp"
#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/account_records.hpp"
#include "ops/cron/cron_lock.hpp"
#include "ops/db/drop_account_databases.hpp"
#include "ops/db/server_sessions.hpp"
#include "ops/ftps/remove_account_ftps.hpp"
#include "ops/logins/lock_account_logins.hpp"
#include "ops/php/remove_account_pools.hpp"
#include "ops/sftp/remove_account_sftp.hpp"

namespace qorin::ops::accounts {
AccountResult<std::uint64_t> AccountOperations::delete_account(
    const core::validation::AccountName& account, php::PhpHost& php_host,
    const db::DbHost& db_host, sftp::SftpHost& sftp_host, const ftps::FtpsHost& ftps_host,
    const logins::LoginsHost& logins_host, const NameStep& retire_sites) const {
  // The deletion does not queue behind the account's own work (a restore
  // whose programs the account stopped, a dump held by its table lock): it
  // ends it, and takes the lock as the work lets go.
  // The agent's own work for the account (an archive, an unpack, a walk, a
  // dump, a load) ends first, whether or not it holds the lock.
  (void)core::cancel_account_work(account.as_str());
  auto guard = take_account_lock_first(account, Precedence::Deletion, [&] {
    (void)core::cancel_account_work(account.as_str());
    if (auto entry = hosting_account(account)) {
      (void)kill_account_processes(AccountIds{entry->uid, entry->gid}, LateStarters::KilledOnly);
    }
    (void)db::end_account_sessions(db_host, account);
  });
  if (!guard) return core::Err{AccountError::busy(account.str())};
  // A creation cut inside useradd left a user the hosting check refuses (no
  // group of its own, no home): made whole first, it is deleted as any.
  QORIN_TRY_VOID(settle_cut_creation(account));
  auto started = deletion_started(account);
  if (!started) return core::Err{std::move(started).error()};
  if (*started) {
    // userdel rewrote the password database and was cut before it finished:
    // only the record still ties what is left to the account.
    auto gone = absent_from_password_database(account);
    if (!gone) return core::Err{std::move(gone).error()};
    if (*gone) return finish_cut_deletion(account, **started);
  }
  // Deleting root's or a system user's "account" would remove a home
  // outside /home or kill a daemon: only hosting accounts are deleted.
  auto entry = hosting_account(account);
  if (!entry) return core::Err{std::move(entry).error()};
  const AccountIds ids{entry->uid, entry->gid};
  // A tenant's fork chains slow every step down while they run: they end
  // first. Then no login may start a new session (one would change into its
  // jail's home and keep the mount busy), and what started between the two
  // ends too. Before anything is removed: an account whose processes cannot
  // be ended could not be deleted, and keeps its databases.
  // Another user running the account's set-id files would start new
  // holders of its ids faster than any round ends them: the bits go before
  // the rounds.
  QORIN_TRY_VOID(kill_account_processes(ids, LateStarters::KilledOnly, home_path(account)));
  if (auto locked = logins::lock_account_logins(logins_host, *adapter_, account); !locked) {
    return core::Err{AccountError::sftp_logins(locked.error().to_string())};
  }
  QORIN_TRY_VOID(kill_account_processes(ids, LateStarters::KilledOnly));
  const std::uint64_t size = host_->directory_size(home_path(account));
  // Recorded before anything is removed: from here on, a cut at any step
  // leaves a record that names the home and ids to finish with.
  if (*started != ids) {
    QORIN_TRY_VOID(host_->write_record(deletion_record_name(account), format_ids(ids)));
  }

  auto dropped = db::drop_account_databases(db_host, account);
  if (!dropped) return core::Err{AccountError::databases(dropped.error().to_string())};
  if (*dropped == db::AccountDrop::SessionsRemain) {
    // A transaction of the account's, its session ended, is still rolling
    // back in the server: the repeat, once it is done, completes.
    return core::Err{AccountError::busy_with(
        account.str(), "the database server is still rolling back the account's ended transactions; "
                       "repeat the deletion once they are done")};
  }
  if (auto removed = sftp::remove_account_sftp(sftp_host, *adapter_, account); !removed) {
    return core::Err{AccountError::sftp_logins(removed.error().to_string())};
  }
  if (auto removed = ftps::remove_account_ftps(ftps_host, *adapter_, account); !removed) {
    return core::Err{AccountError::ftps_logins(removed.error().message())};
  }
  {
    // A cron change of the account may be rewriting the crontab right now.
    const auto cron_guard = cron::cron_lock(account);
    QORIN_TRY_VOID(remove_crontab(account));
  }
  if (auto removed = php::remove_account_pools(*adapter_, php_host, account); !removed) {
    return core::Err{AccountError::php_pools(removed.error().message())};
  }
  // A cron change that waited for the lock above may have written a new
  // crontab since.
  QORIN_TRY_VOID(remove_crontab(account));
  // The sites, certificates and logs stay, but must not go on serving under
  // a name the next account may be given.
  if (retire_sites) QORIN_TRY_VOID(retire_sites());
  auto checked = hosting_account_ids(account);
  if (!checked) return core::Err{std::move(checked).error()};
  // Before userdel frees them: no later account may get these ids.
  QORIN_TRY_VOID(record_deleted_ids(*checked));
  QORIN_TRY_VOID(kill_and_remove_user(account, *checked));
  // What restores kept for this uid (its backups stay).
  host_->forget_account_restores(account, checked->uid);
  QORIN_TRY_VOID(host_->remove_record(deletion_record_name(account)));
  return size;
}

AccountResult<std::optional<AccountIds>> AccountOperations::deletion_started(
    const core::validation::AccountName& account) const {
  const std::string name = deletion_record_name(account);
  auto text = host_->read_record(name);
  if (!text) return core::Err{std::move(text).error()};
  if (!*text) return std::optional<AccountIds>();
  auto ids = parse_ids(**text);
  if (!ids) {
    return core::Err{
        AccountError::host_state("could not read " + std::string(kAccountRecordDir) + "/" + name)};
  }
  return std::optional<AccountIds>(*ids);
}

AccountResult<bool> AccountOperations::absent_from_password_database(
    const core::validation::AccountName& account) const {
  auto passwd = host_->read_password_database(std::string(adapter_->passwd_database()));
  if (!passwd) return core::Err{std::move(passwd).error()};
  for (const auto& entry : core::process::system_accounts(*passwd)) {
    if (entry.name == account.as_str()) return false;
  }
  return true;
}

AccountResult<std::uint64_t> AccountOperations::finish_cut_deletion(
    const core::validation::AccountName& account, const AccountIds& ids) const {
  const std::string home = home_path(account);
  const std::uint64_t size = host_->directory_size(home);
  // A process of the old uid may have outlived the cut; it must not go on
  // writing into what is removed below; the user is gone, so nothing may
  // start as its uid any more.
  QORIN_TRY_VOID(kill_account_processes(ids, LateStarters::Counted));
  QORIN_TRY_VOID(remove_leftover_group(account, ids.gid));
  QORIN_TRY_VOID(remove_lone_shadow_lines(account));
  QORIN_TRY_VOID(remove_owned_paths(account, ids.uid));
  // A restore's kept set of this uid would otherwise be reloaded over the
  // databases of whoever is given the uid or the name next.
  host_->forget_account_restores(account, ids.uid);
  QORIN_TRY_VOID(host_->remove_record(deletion_record_name(account)));
  log::info(kOperationsLogTarget, "finished a deletion that was cut short",
            {{"account", account.str()}, {"uid", std::to_string(ids.uid)}});
  return size;
}

AccountResult<void> AccountOperations::remove_owned_paths(const core::validation::AccountName& account,
                                                           std::uint32_t uid) const {
  // Only what the deleted account owned goes: an entry of anyone else at
  // one of its paths was not made by the account, whatever the record says.
  for (const std::string& path : {home_path(account), "/var/mail/" + account.str()}) {
    auto meta = host_->home_metadata(path);
    if (!meta) return core::Err{std::move(meta).error()};
    if (!*meta) continue;
    if ((*meta)->uid != uid) {
      log::warn(kOperationsLogTarget, "kept an entry at a deleted account's path that the account did not own",
                {{"account", account.str()}, {"path", path}, {"uid", std::to_string((*meta)->uid)}});
      continue;
    }
    QORIN_TRY_VOID(host_->remove_tree(path));
  }
  return {};
}

std::string AccountOperations::account_tool(std::string_view name) const {
  return (std::filesystem::path(adapter_->userdel_binary()).parent_path() / name).string();
}

AccountResult<void> AccountOperations::remove_leftover_group(
    const core::validation::AccountName& account, std::uint32_t gid) const {
  auto group = host_->read_password_database(std::string(kGroupDatabase));
  if (!group) return core::Err{std::move(group).error()};
  const std::string line_start = account.str() + ":";
  bool left = false;
  for (std::string_view line : core::text::lines(*group)) {
    if (line.substr(0, line_start.size()) != line_start) continue;
    const auto rest = line.substr(line_start.size());
    const auto password_end = rest.find(':');
    if (password_end == std::string_view::npos) continue;
    const auto ids = rest.substr(password_end + 1);
    left = core::text::parse_u32(ids.substr(0, ids.find(':'))) == gid;
    break;
  }
  if (!left) return {};
  // userdel writes the group database after the password database, so a
  // cut between the two leaves the account's own group behind.
  return expect_success(account_tool("groupdel"), {account.str()});
}

namespace {

bool names_entry(std::string_view database, std::string_view name) {
  for (std::string_view line : core::text::lines(database)) {
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      return true;
    }
  }
  return false;
}

}  // namespace

AccountResult<void> AccountOperations::remove_lone_shadow_lines(
    const core::validation::AccountName& account) const {
  // userdel writes each shadow file after the database it shadows: a cut in
  // between leaves the name's line there, and no tool removes a line by name
  // once the main entry is gone. pwconv and grpconv drop every shadow line
  // without a main entry; on a host that shadows all its users and groups,
  // as Debian does, they change nothing else.
  struct Shadowed {
    std::string main;
    std::string_view shadow;
    const char* tool;
  };
  const Shadowed databases[] = {
      {std::string(adapter_->passwd_database()), kShadowDatabase, "pwconv"},
      {std::string(kGroupDatabase), kGroupShadowDatabase, "grpconv"},
  };
  for (const auto& database : databases) {
    const std::string shadow(database.shadow);
    auto present = host_->home_metadata(shadow);
    if (!present) return core::Err{std::move(present).error()};
    if (!*present) continue;
    auto shadow_text = host_->read_password_database(shadow);
    if (!shadow_text) return core::Err{std::move(shadow_text).error()};
    if (!names_entry(*shadow_text, account.as_str())) continue;
    auto main_text = host_->read_password_database(database.main);
    if (!main_text) return core::Err{std::move(main_text).error()};
    if (names_entry(*main_text, account.as_str())) continue;
    QORIN_TRY_VOID(expect_success(account_tool(database.tool), {}));
  }
  return {};
}

std::size_t AccountOperations::finish_cut_deletions() const {
  auto names = host_->list_records(std::string(kDeletionRecordDir));
  if (!names) {
    log::warn(kOperationsLogTarget, "could not list the deletions that were cut short",
              {{"error", names.error().to_string()}});
    return 0;
  }
  std::size_t finished = 0;
  for (const std::string& name : *names) {
    auto account = core::validation::AccountName::parse(name);
    if (!account) continue;
    auto guard = take_account_lock(*account);
    if (!guard) continue;
    auto started = deletion_started(*account);
    auto gone = absent_from_password_database(*account);
    // A user that is still there is deleted again by the next DeleteAccount,
    // with every step; only its leftovers wait here for nobody.
    if (!started || !*started || !gone || !*gone) continue;
    auto done = finish_cut_deletion(*account, **started);
    if (!done) {
      log::warn(kOperationsLogTarget, "could not finish a deletion that was cut short",
                {{"account", name}, {"error", done.error().to_string()}});
      continue;
    }
    ++finished;
  }
  return finished;
}

}  // namespace qorin::ops::accounts
