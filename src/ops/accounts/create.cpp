#include <algorithm>
#include <mutex>

#include "core/log.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/account_records.hpp"
#include "ops/accounts/quota_state.hpp"

namespace qorin::ops::accounts {
namespace {

constexpr std::string_view kTarget = "qorin_ops::accounts::account_operations";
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

AccountResult<CreatedAccount> AccountOperations::create(const core::validation::AccountName& account,
                                                        std::uint64_t quota_bytes,
                                                        const NameStep& leftovers) const {
  const std::string& name = account.str();
  const std::string home = home_path(account);
  const std::string creating = creation_record_name(account);
  // The home's group and mode, then the quota; the creation record goes
  // last, so that a creation cut anywhere before is finished by its repeat.
  auto finish = [&](std::uint32_t id, PendingQuotaState pending_quota) -> AccountResult<CreatedAccount> {
    // Done by the daemon itself, not by chgrp and chmod: two programs fewer
    // for every account.
    QORIN_TRY_VOID(host_->set_group_and_mode(home, std::string(adapter_->web_server_group()), 0750));

    auto quota = std::move(pending_quota).finish();
    if (!quota) return core::Err{std::move(quota).error()};
    if (quota->enforceability == QuotaEnforceability::Enabled) {
      QORIN_TRY_VOID(apply_quota(account, quota_bytes));
    } else {
      log::warn(kTarget, "user quotas are not enforced on /home; the account was created without a quota",
                {{"account", name}});
    }
    QORIN_TRY_VOID(host_->remove_record(creating));
    return CreatedAccount{home, id};
  };

  // A hosting account always has its entry in the password database; a user
  // of the name from any other source makes useradd refuse below.
  auto passwd = host_->read_password_database(std::string(adapter_->passwd_database()));
  if (!passwd) return core::Err{std::move(passwd).error()};
  for (const auto& entry : core::utils::system_accounts(*passwd)) {
    if (entry.name != account.as_str()) continue;
    // A creation cut after useradd left the account without the group
    // nginx enters its home by: the record it wrote before useradd, naming
    // this very uid and home, says the account is that creation's to finish.
    auto record = host_->read_record(creating);
    if (!record) return core::Err{std::move(record).error()};
    const auto ids = *record ? parse_ids(**record) : std::nullopt;
    if (!ids || ids->uid != entry.uid || entry.home != home) return core::Err{AccountError::already_exists(name)};
    auto meta = host_->home_metadata(home);
    if (!meta) return core::Err{std::move(meta).error()};
    if (!*meta || (*meta)->is_symlink || !(*meta)->is_directory || (*meta)->uid != ids->uid) {
      return core::Err{AccountError::already_exists(name)};
    }
    auto pending_quota = start_quota_state(*host_, *adapter_);
    if (!pending_quota) return core::Err{std::move(pending_quota).error()};
    return finish(ids->uid, std::move(pending_quota).value());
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
  std::uint32_t id = 0;
  {
    const std::lock_guard choosing(id_choice_mutex());
    // The id is recorded before useradd runs, so that no crash can hand it
    // out twice. The group gets the same id, and GID_MIN = GID_MAX = id
    // leaves useradd no other: a group that took it meanwhile makes useradd
    // fail instead of giving the account some lower, perhaps used, gid.
    auto next = record_next_account_id();
    if (!next) return core::Err{std::move(next).error()};
    id = *next;
    QORIN_TRY_VOID(host_->write_record(creating, format_ids({id, id})));
    const std::string ids = std::to_string(id);
    const std::string useradd(adapter_->useradd_binary());
    auto added = host_->run(useradd, {"--create-home", "--home-dir", home, "--shell", nologin,
                                      "--user-group", "--uid", ids, "--key", "GID_MIN=" + ids,
                                      "--key", "GID_MAX=" + ids, "--key", "UMASK=0027", name});
    if (!added) return core::Err{std::move(added).error()};
    if (added->exit_status == kNameInUse) return core::Err{AccountError::already_exists(name)};
    if (added->exit_status != 0) return core::Err{AccountError::command_failed(useradd, *added)};
  }
  return finish(id, std::move(pending_quota).value());
}

}  // namespace qorin::ops::accounts
