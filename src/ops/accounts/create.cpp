#include <algorithm>
#include <mutex>

#include "core/log.hpp"
#include "core/text/lines.hpp"
#include "ops/accounts/account_database_writers.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/account_records.hpp"
#include "ops/accounts/quota_state.hpp"

namespace qorin::ops::accounts {
namespace {

// useradd's status for a name that a user or group already has.
constexpr std::int32_t kNameInUse = 9;

// Two creations at once would both see the same highest id: the choice, its
// record and useradd run one creation at a time, process-wide.
std::mutex& id_choice_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

AccountResult<std::optional<AccountIds>> AccountOperations::read_id_record() const {
  auto record = host_->read_record(std::string(kIdRecord));
  if (!record) return core::Err{std::move(record).error()};
  if (!*record) return std::optional<AccountIds>();
  auto handed_out = parse_ids(**record);
  // Without the record no id can be told apart from one handed out before.
  if (!handed_out) {
    return core::Err{AccountError::host_state("could not read " + std::string(kAccountRecordDir) + "/" +
                                              std::string(kIdRecord))};
  }
  return std::optional<AccountIds>(*handed_out);
}

AccountResult<void> AccountOperations::record_deleted_ids(const AccountIds& ids) const {
  const std::lock_guard choosing(id_choice_mutex());
  auto handed_out = read_id_record();
  if (!handed_out) return core::Err{std::move(handed_out).error()};
  AccountIds raised = ids;
  if (*handed_out) {
    raised = {std::max(ids.uid, (*handed_out)->uid), std::max(ids.gid, (*handed_out)->gid)};
    if (raised == **handed_out) return {};
  }
  return host_->write_record(std::string(kIdRecord), format_ids(raised));
}

AccountResult<std::uint32_t> AccountOperations::record_next_account_id() const {
  auto passwd = host_->read_password_database(std::string(adapter_->passwd_database()));
  if (!passwd) return core::Err{std::move(passwd).error()};
  auto group = host_->read_password_database(std::string(kGroupDatabase));
  if (!group) return core::Err{std::move(group).error()};
  auto record = read_id_record();
  if (!record) return core::Err{std::move(record).error()};
  const std::optional<AccountIds>& handed_out = *record;
  const auto next = next_account_id(*passwd, *group, host_->read_login_defs(), handed_out);
  if (!next) return core::Err{AccountError::host_state("no uid and gid of the hosting range is left")};
  QORIN_TRY_VOID(host_->write_record(std::string(kIdRecord), format_ids({*next, *next})));
  return *next;
}

AccountResult<CreatedAccount> AccountOperations::finish_creation(const core::validation::AccountName& account,
                                                                 const CreationRecord& record,
                                                                 PendingQuotaState pending_quota,
                                                                 CreationEnd end) const {
  const std::string home = home_path(account);
  // Done by the daemon itself, not by chgrp and chmod: two programs fewer
  // for every account.
  QORIN_TRY_VOID(host_->set_group_and_mode(home, std::string(adapter_->web_server_group()), 0750));

  auto quota = std::move(pending_quota).finish();
  if (!quota) return core::Err{std::move(quota).error()};
  if (!record.quota_bytes) {
    log::warn(kOperationsLogTarget, "finished a creation whose record names no quota; the account has none yet",
              {{"account", account.str()}});
  } else if (quota->enforceability == QuotaEnforceability::Enabled) {
    QORIN_TRY_VOID(apply_quota(account, *record.quota_bytes));
  } else {
    log::warn(kOperationsLogTarget, "user quotas are not enforced on /home; the account was created without a quota",
              {{"account", account.str()}});
  }
  // Last: a creation cut anywhere before is finished by its repeat or by
  // the next start-up.
  if (end == CreationEnd::AwaitRepeat) {
    CreationRecord finished = record;
    finished.finished = true;
    QORIN_TRY_VOID(host_->write_record(creation_record_name(account), format_creation(finished)));
  } else {
    QORIN_TRY_VOID(host_->remove_record(creation_record_name(account)));
  }
  return CreatedAccount{home, record.ids.uid};
}

AccountResult<std::optional<CreationRecord>> AccountOperations::cut_creation(
    const core::validation::AccountName& account, const core::process::SystemAccount& entry) const {
  auto text = host_->read_record(creation_record_name(account));
  if (!text) return core::Err{std::move(text).error()};
  if (!*text) return std::optional<CreationRecord>();
  auto record = parse_creation(**text);
  // The record is written before useradd runs and only by the creation
  // that holds the name's lock: an entry with its very ids and home is
  // what that useradd wrote.
  if (!record || record->ids.uid != entry.uid || record->ids.gid != entry.gid ||
      entry.home != home_path(account)) {
    return std::optional<CreationRecord>();
  }
  return std::optional<CreationRecord>(*record);
}

namespace {

// Whether a line of `database` starts with "NAME:".
bool has_line_of(std::string_view database, std::string_view name) {
  for (std::string_view line : core::text::lines(database)) {
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      return true;
    }
  }
  return false;
}

}  // namespace

AccountResult<void> AccountOperations::complete_cut_creation(const core::validation::AccountName& account,
                                                             const AccountIds& ids) const {
  // useradd commits the password, shadow, group and gshadow files in that
  // order, then makes the home: whatever a cut left out is added the way
  // useradd would have written it.
  auto present = [&](std::string_view database) -> AccountResult<std::optional<bool>> {
    auto meta = host_->home_metadata(std::string(database));
    if (!meta) return core::Err{std::move(meta).error()};
    if (!*meta) return std::optional<bool>();
    auto text = host_->read_password_database(std::string(database));
    if (!text) return core::Err{std::move(text).error()};
    return std::optional<bool>(has_line_of(*text, account.as_str()));
  };
  auto shadowed = present(kShadowDatabase);
  if (!shadowed) return core::Err{std::move(shadowed).error()};
  // usermod adds the missing shadow entry with the locked field useradd
  // gives a new account.
  if (*shadowed && !**shadowed) {
    QORIN_TRY_VOID(expect_success(account_tool("usermod"), {"--password", "!", account.str()}));
  }
  auto group = host_->read_password_database(std::string(kGroupDatabase));
  if (!group) return core::Err{std::move(group).error()};
  if (!has_line_of(*group, account.as_str())) {
    QORIN_TRY_VOID(expect_success(account_tool("groupadd"), {"--gid", std::to_string(ids.gid), account.str()}));
  } else {
    auto group_shadowed = present(kGroupShadowDatabase);
    if (!group_shadowed) return core::Err{std::move(group_shadowed).error()};
    if (*group_shadowed && !**group_shadowed) QORIN_TRY_VOID(expect_success(account_tool("grpconv"), {}));
  }
  const std::string home = home_path(account);
  auto meta = host_->home_metadata(home);
  if (!meta) return core::Err{std::move(meta).error()};
  if (*meta && !(*meta)->is_symlink && (*meta)->is_directory && (*meta)->uid == 0) {
    // useradd makes the home as root and gives it to the account right
    // after: a cut in between leaves an empty directory of root's. Nobody
    // but root can make one in /home, and the creation began with nothing
    // at the path, so it is useradd's; anything inside it is not, and
    // keeps the name refused.
    auto removed = host_->remove_empty_directory(home);
    if (!removed) return core::Err{std::move(removed).error()};
    if (*removed) *meta = std::nullopt;
  }
  if (!*meta) {
    // As useradd would have made it: the skeleton's files, the account's
    // owner and group, 0750.
    QORIN_TRY_VOID(expect_success(account_tool("mkhomedir_helper"), {account.str(), "0027", "/etc/skel"}));
    meta = host_->home_metadata(home);
    if (!meta) return core::Err{std::move(meta).error()};
  }
  if (!*meta || (*meta)->is_symlink || !(*meta)->is_directory || (*meta)->uid != ids.uid) {
    return core::Err{AccountError::already_exists(account.str())};
  }
  return {};
}

AccountResult<CreatedAccount> AccountOperations::create(const core::validation::AccountName& account,
                                                        std::uint64_t quota_bytes,
                                                        const NameStep& leftovers) const {
  const std::string& name = account.str();
  const std::string home = home_path(account);
  const std::string creating = creation_record_name(account);
  // One creation of a name at a time, so that the creation record is only
  // ever the creation's own. A held lock says only that other work on the
  // name is running (a deletion of it, or a creation that may yet fail),
  // not that the name is taken: the caller may try again.
  auto guard = take_account_lock(account);
  if (!guard) return core::Err{AccountError::busy(name)};

  // A hosting account always has its entry in the password database; a user
  // of the name from any other source makes useradd refuse below.
  auto passwd = host_->read_password_database(std::string(adapter_->passwd_database()));
  if (!passwd) return core::Err{std::move(passwd).error()};
  for (const auto& entry : core::process::system_accounts(*passwd)) {
    if (entry.name != account.as_str()) continue;
    // A creation cut during or after useradd: the record it wrote before
    // useradd, naming this very uid and home, says the account is that
    // creation's to finish.
    auto record = cut_creation(account, entry);
    if (!record) return core::Err{std::move(record).error()};
    if (!*record) return core::Err{AccountError::already_exists(name)};
    // The repeat's own quota: the panel asks for what it wants now.
    (*record)->quota_bytes = quota_bytes;
    QORIN_TRY_VOID(complete_cut_creation(account, (*record)->ids));
    auto pending_quota = start_quota_state(*host_, *adapter_);
    if (!pending_quota) return core::Err{std::move(pending_quota).error()};
    return finish_creation(account, **record, std::move(pending_quota).value());
  }

  // useradd reuses whatever sits at the home path (it exits 0 and keeps its
  // owner): an earlier customer's files would go to whoever gets that uid
  // next, and a link would carry the group and mode given below elsewhere.
  // Any entry there means an account that was not cleaned up.
  auto present = host_->home_metadata(home);
  if (!present) return core::Err{std::move(present).error()};
  if (*present) return core::Err{AccountError::already_exists(name)};
  // A deletion of the name that was cut short is finished by the next
  // deletion, never taken over by a new account.
  auto deleting = host_->read_record(deletion_record_name(account));
  if (!deleting) return core::Err{std::move(deleting).error()};
  if (*deleting) return core::Err{AccountError::already_exists(name)};
  if (leftovers) QORIN_TRY_VOID(leftovers());

  // setquota fails on a /home without user quotas; such a host is a normal
  // one for usage and the monitor, so the account is then made without a
  // limit rather than left half made. The mount table is read and quotaon
  // started before useradd, so that a mount table that cannot be read or a
  // quotaon that cannot start stops the creation before it changed
  // anything. Its answer is needed only for setquota: it is taken once the
  // home has its group and mode, and quotaon runs meanwhile instead of
  // adding its own time to every creation's.
  auto pending_quota = start_quota_state(*host_, *adapter_);
  if (!pending_quota) return core::Err{std::move(pending_quota).error()};

  // UMASK=0027 makes the home 0750 from its first moment; with the usual
  // 022 it would be world-readable until its mode is set below, and for
  // good if the daemon died in between.
  const std::string nologin(adapter_->nologin_shell());
  CreationRecord record;
  record.quota_bytes = quota_bytes;
  {
    const std::lock_guard choosing(id_choice_mutex());
    // The id is recorded before useradd runs, so that no crash can hand it
    // out twice. The group gets the same id, and GID_MIN = GID_MAX = id
    // leaves useradd no other: a group that took it meanwhile makes useradd
    // fail instead of giving the account some lower, perhaps used, gid.
    auto next = record_next_account_id();
    if (!next) return core::Err{std::move(next).error()};
    record.ids = {*next, *next};
    QORIN_TRY_VOID(host_->write_record(creating, format_creation(record)));
    const std::string ids = std::to_string(*next);
    const std::string useradd(adapter_->useradd_binary());
    auto added = host_->run(useradd, {"--create-home", "--home-dir", home, "--shell", nologin,
                                      "--user-group", "--uid", ids, "--key", "GID_MIN=" + ids,
                                      "--key", "GID_MAX=" + ids, "--key", "UMASK=0027", name});
    if (!added || added->exit_status != 0) {
      QORIN_TRY_VOID(forget_failed_creation(account, record.ids));
      if (!added) return core::Err{std::move(added).error()};
      if (added->exit_status == kNameInUse) return core::Err{AccountError::already_exists(name)};
      return core::Err{AccountError::command_failed(useradd, *added)};
    }
  }
  return finish_creation(account, record, std::move(pending_quota).value());
}

AccountResult<void> AccountOperations::forget_failed_creation(const core::validation::AccountName& account,
                                                              const AccountIds& ids) const {
  // passwd is the first file useradd commits: without an entry of these ids
  // it changed nothing, and the creation ends here. An entry it did write
  // (a useradd that failed at the home, one ended at its time limit) is
  // left with its record, for the repeat or the next start-up to finish.
  auto passwd = host_->read_password_database(std::string(adapter_->passwd_database()));
  if (!passwd) return core::Err{std::move(passwd).error()};
  for (const auto& entry : core::process::system_accounts(*passwd)) {
    if (entry.name == account.as_str() && entry.uid == ids.uid) return {};
  }
  return host_->remove_record(creation_record_name(account));
}

AccountResult<void> AccountOperations::settle_cut_creation(const core::validation::AccountName& account) const {
  const std::string creating = creation_record_name(account);
  auto text = host_->read_record(creating);
  if (!text) return core::Err{std::move(text).error()};
  if (!*text) return {};
  auto passwd = host_->read_password_database(std::string(adapter_->passwd_database()));
  if (!passwd) return core::Err{std::move(passwd).error()};
  for (const auto& entry : core::process::system_accounts(*passwd)) {
    if (entry.name != account.as_str()) continue;
    auto record = cut_creation(account, entry);
    if (!record) return core::Err{std::move(record).error()};
    // Whole in every user database and with its home, the account is one
    // the deletion knows how to remove.
    if (*record) QORIN_TRY_VOID(complete_cut_creation(account, (*record)->ids));
    break;
  }
  // No entry of its ids: useradd never wrote one, and nothing of the
  // creation is left to finish.
  return host_->remove_record(creating);
}

std::size_t AccountOperations::finish_cut_creations() const {
  auto names = host_->list_records(std::string(kCreationRecordDir));
  if (!names) {
    log::warn(kOperationsLogTarget, "could not list the creations that were cut short",
              {{"error", names.error().to_string()}});
    return 0;
  }
  std::size_t finished = 0;
  // A useradd the dead agent started goes on to its end: what it writes is
  // waited for before a record is judged by the databases.
  if (!names->empty() && !host_->wait_for_database_writers(kAccountDatabaseTurnLimit)) {
    log::warn(kOperationsLogTarget, "a tool that rewrites the user databases is still running; the creations that were cut "
                       "short are left for their repeat");
    return 0;
  }
  for (const std::string& name : *names) {
    auto account = core::validation::AccountName::parse(name);
    if (!account) continue;
    auto done = [&]() -> AccountResult<bool> {
      auto guard = take_account_lock(*account);
      if (!guard) return false;
      // A deletion of the name takes over what the creation left.
      auto deleting = host_->read_record(deletion_record_name(*account));
      if (!deleting) return core::Err{std::move(deleting).error()};
      auto passwd = host_->read_password_database(std::string(adapter_->passwd_database()));
      if (!passwd) return core::Err{std::move(passwd).error()};
      std::optional<CreationRecord> record;
      for (const auto& entry : core::process::system_accounts(*passwd)) {
        if (entry.name != account->as_str()) continue;
        auto found = cut_creation(*account, entry);
        if (!found) return core::Err{std::move(found).error()};
        record = *found;
        break;
      }
      if (!record || *deleting) {
        QORIN_TRY_VOID(host_->remove_record(creation_record_name(*account)));
        return false;
      }
      // Finished at an earlier start: a quota set since must not be undone.
      if (record->finished) return false;
      QORIN_TRY_VOID(complete_cut_creation(*account, record->ids));
      auto pending_quota = start_quota_state(*host_, *adapter_);
      if (!pending_quota) return core::Err{std::move(pending_quota).error()};
      auto created =
          finish_creation(*account, *record, std::move(pending_quota).value(), CreationEnd::AwaitRepeat);
      if (!created) return core::Err{std::move(created).error()};
      return true;
    }();
    if (!done) {
      log::warn(kOperationsLogTarget, "could not finish a creation that was cut short",
                {{"account", name}, {"error", done.error().to_string()}});
      continue;
    }
    if (*done) {
      log::info(kOperationsLogTarget, "finished a creation that was cut short", {{"account", name}});
      ++finished;
    }
  }
  return finished;
}

}  // namespace qorin::ops::accounts
