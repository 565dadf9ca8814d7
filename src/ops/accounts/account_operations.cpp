// The steps the account operations share: running a tool that must succeed,
// the existence and hosting-account checks, and the readers of the id and
// shadow tools' output.
#include "ops/accounts/account_operations.hpp"

#include <optional>

#include "core/log.hpp"
#include "core/priv/privs.hpp"
#include "core/process/host_data.hpp"
#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"
#include "ops/accounts/account_records.hpp"
#include "ops/accounts/quota_state.hpp"

namespace qorin::ops::accounts {
// Turns what the host's tools and databases report into checked answers about one account, each as
// a value or an AccountError. A failed host call passes its error up unchanged; the code here adds
// errors of its own for a missing user, a non-zero status or output it cannot parse. The
// hosting-account checks narrow the result of hosting_account, which reads the databases afresh on
// each call, so an answer holds only for the moment it was read. Quota state comes in two halves,
// a start and a finish, so that a caller can do other work while quotaon runs.
std::string home_path(const core::validation::AccountName& account) {
  return std::string(kHomeRoot) + "/" + account.str();
}

// The mount table is read first, so a failure there returns before any process has been started.
// The caller owns the result and gets the answer by calling finish() on it.
AccountResult<PendingQuotaState> start_quota_state(const SystemHost& host,
                                                   const distro::adapter::DistroAdapter& adapter) {
  auto mounts = host.read_mounts();
  if (!mounts) return core::Err{std::move(mounts).error()};
  auto report = host.start(std::string(adapter.quotaon_binary()), {"-p", std::string(kHomeRoot)});
  if (!report) return core::Err{std::move(report).error()};
  return PendingQuotaState(std::move(mounts).value(), std::move(report).value());
}

// Callable only on an rvalue, because it uses the object up: the handle is dropped and the mounts
// are moved out, so a pending state can be finished once.
AccountResult<QuotaState> PendingQuotaState::finish() && {
  auto report = report_->finish();
  report_.reset();
  if (!report) return core::Err{std::move(report).error()};
  // Must come before the return, which moves mounts_ away. The exit status is not tested here; the
  // verdict rests on the mounts and the printed text.
  const auto enforceability = classify(mounts_, report->stdout, kHomeRoot);
  return QuotaState{std::move(mounts_), enforceability};
}

// For callers with nothing to do in the meantime: it blocks until quotaon has answered.
AccountResult<QuotaState> read_quota_state(const SystemHost& host,
                                           const distro::adapter::DistroAdapter& adapter) {
  auto pending = start_quota_state(host, adapter);
  if (!pending) return core::Err{std::move(pending).error()};
  return std::move(pending).value().finish();
}

// Keeps two failures apart: a run that gave no outcome returns the host's error, while a program
// that ran and exited non-zero becomes command_failed.
AccountResult<void> AccountOperations::expect_success(const std::string& program,
                                                      const std::vector<std::string>& args) const {
  auto outcome = host_->run(program, args);
  if (!outcome) return core::Err{std::move(outcome).error()};
  if (outcome->exit_status != 0) return core::Err{AccountError::command_failed(program, *outcome)};
  return {};
}

AccountResult<void> AccountOperations::require_existing(
    const core::validation::AccountName& account) const {
  auto exists = host_->user_exists(account);
  if (!exists) return core::Err{std::move(exists).error()};
  if (!*exists) return core::Err{AccountError::not_found(account.str())};
  return {};
}

AccountResult<void> AccountOperations::require_hosting_account(
    const core::validation::AccountName& account) const {
  auto uid = hosting_account_uid(account);
  if (!uid) return core::Err{std::move(uid).error()};
  return {};
}

AccountResult<std::uint32_t> AccountOperations::hosting_account_uid(
    const core::validation::AccountName& account) const {
  auto entry = hosting_account(account);
  if (!entry) return core::Err{std::move(entry).error()};
  return entry->uid;
}

AccountResult<core::privs::AccountIds> AccountOperations::hosting_account_ids(
    const core::validation::AccountName& account) const {
  auto entry = hosting_account(account);
  if (!entry) return core::Err{std::move(entry).error()};
  return core::privs::AccountIds{entry->uid, entry->gid};
}

AccountResult<core::process::SystemAccount> AccountOperations::hosting_account(
    const core::validation::AccountName& account) const {
  auto passwd = host_->read_password_database(std::string(adapter_->passwd_database()));
  if (!passwd) return core::Err{std::move(passwd).error()};
  const auto users = core::process::system_accounts(*passwd);
  // Points into users, so that vector must outlive every use of it, the warning at the end
  // included. Null means the password database has no entry of the name.
  const core::process::SystemAccount* seen = nullptr;
  for (const auto& user : users) {
    if (user.name == account.as_str()) {
      seen = &user;
      // With duplicate names the first entry counts and later ones are ignored.
      break;
    }
  }
  if (seen != nullptr) {
    auto group = host_->read_password_database(std::string(kGroupDatabase));
    if (!group) return core::Err{std::move(group).error()};
    // An empty result is not returned at once: it falls through to the warning, so a refused user
    // leaves a trace in the log.
    auto entry = core::privs::hosting_entry(users, *group, host_->read_login_defs(), account.as_str());
    if (entry) return std::move(entry).value();
  } else {
    // Every hosting account has its entry in the password database, so the
    // id tool is asked only to tell a user of another source (LDAP, say)
    // from no user at all, for the warning below.
    QORIN_TRY_VOID(require_existing(account));
  }
  // The user exists, so it is a system user, a file-transfer login or
  // someone's hand-made user: never one to lock, unlock or limit.
  log::warn(kOperationsLogTarget, "refused a user that is not a hosting account",
            {{"account", account.str()},
             {"uid", seen != nullptr ? std::to_string(seen->uid) : std::string()},
             {"home", seen != nullptr ? seen->home : std::string()}});
  // The same error as for a user that does not exist, so a caller cannot tell the two apart; only
  // the log can.
  return core::Err{AccountError::not_found(account.str())};
}

AccountResult<std::uint32_t> AccountOperations::read_uid(
    const core::validation::AccountName& account) const {
  const std::string id(adapter_->id_binary());
  auto outcome = host_->run(id, {"-u", account.str()});
  if (!outcome) return core::Err{std::move(outcome).error()};
  // The status is not looked at: only a number counts.
  auto uid = core::text::parse_u32(core::text::trim(outcome->stdout));
  // Output such as "1005" with a trailing newline gives 1005, while an error text or an empty
  // output ends here.
  if (!uid) return core::Err{AccountError::unreadable_output(id)};
  return *uid;
}

AccountResult<StoredPassword> AccountOperations::stored_password(
    const core::validation::AccountName& account) const {
  const std::string getent(adapter_->getent_binary());
  auto outcome = host_->run(getent, {"shadow", account.str()});
  if (!outcome) return core::Err{std::move(outcome).error()};
  if (outcome->exit_status != 0) return core::Err{AccountError::command_failed(getent, *outcome)};
  // A view into outcome->stdout, as is the field cut from it below, so outcome must stay alive
  // until the field is classified.
  const std::string_view line = core::text::first_line(outcome->stdout);
  const auto colon = line.find(':');
  // The whole name before the colon is compared, so a line starting "bobby:" is not taken for bob.
  if (colon == std::string_view::npos || line.substr(0, colon) != account.as_str()) {
    return core::Err{AccountError::unreadable_output(getent)};
  }
  std::string_view field = line.substr(colon + 1);
  // From "bob:!:19000:0" this keeps "!". Without a second colon find gives npos and the rest of
  // the line is kept; "bob:" gives an empty field, which is still classified.
  field = field.substr(0, field.find(':'));
  return StoredPassword::classify(field);
}

AccountResult<void> AccountOperations::apply_quota(const core::validation::AccountName& account,
                                                   std::uint64_t quota_bytes) const {
  // One figure serves as both soft and hard limit, so there is no grace zone between them: 1025
  // bytes round up to 2 blocks for each. The two zeros passed after them leave the number of
  // inodes unlimited.
  const std::string blocks = QuotaBlocks::from_bytes(quota_bytes).as_argument();
  return expect_success(std::string(adapter_->setquota_binary()),
                        {"-u", account.str(), blocks, blocks, "0", "0", std::string(kHomeRoot)});
}

}  // namespace qorin::ops::accounts
