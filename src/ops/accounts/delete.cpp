// Deleting an account: everything the agent keeps for it outside its sites,
// then the user and its home.
#include <chrono>
#include <thread>

#include "ops/accounts/account_operations.hpp"

namespace qorin::ops::accounts {
namespace {

// userdel's status while a process of the user runs.
constexpr std::int32_t kUserBusy = 8;
constexpr int kRemovalRounds = 3;
// Long enough for the killed processes to be reaped by their parents.
constexpr std::chrono::milliseconds kRoundPause{50};

}  // namespace

AccountResult<void> AccountOperations::remove_crontab(
    const core::validation::AccountName& account) const {
  const std::string crontab(adapter_->crontab_binary());
  auto outcome = host_->run(crontab, {"-u", account.str(), "-r"});
  if (!outcome) return core::Err{std::move(outcome).error()};
  if (outcome->exit_status == 0) return {};
  if (outcome->stderr.find("no crontab for") != std::string::npos) return {};
  return core::Err{AccountError::command_failed(crontab, *outcome)};
}

AccountResult<std::uint32_t> AccountOperations::kill_account_processes(
    const core::privs::AccountIds& ids, LateStarters late, const std::optional<std::string>& disarm_home) const {
  auto ended = end_account_processes(*host_, ids, host_->read_login_defs(), late, disarm_home);
  if (!ended) return core::Err{AccountError::processes(ended.error().to_string())};
  return *ended;
}

AccountResult<void> AccountOperations::kill_and_remove_user(
    const core::validation::AccountName& account, const core::privs::AccountIds& ids) const {
  const std::string userdel(adapter_->userdel_binary());
  for (int round = 1;; ++round) {
    // An account's own processes (cron jobs, PHP workers, anything it left
    // running) would otherwise keep it undeletable, or outlive it under a
    // uid the next account may be given. Its pools and crontab are gone:
    // whatever still starts as the uid is a leftover too.
    QORIN_TRY_VOID(kill_account_processes(ids, LateStarters::Counted));
    // Without --remove: userdel would delete the home inside the writers'
    // one turn, and a home of a million files holds every other account's
    // creation, login and password change for as long as it takes. The
    // deletion record names the home from here on; it goes below.
    auto removed = host_->run(userdel, {account.str()});
    if (!removed) return core::Err{std::move(removed).error()};
    if (removed->exit_status == 0) break;
    if (removed->exit_status != kUserBusy || round == kRemovalRounds) {
      return core::Err{AccountError::command_failed(userdel, *removed)};
    }
    std::this_thread::sleep_for(kRoundPause);
  }
  // userdel only looks for processes whose root is the host's: one chrooted
  // inside a user namespace of its own passes its check and would live on
  // under the freed uid; nor may a process a root parent started as the uid
  // after the last kill (an MTA's delivery, an at job).
  QORIN_TRY_VOID(kill_account_processes(ids, LateStarters::Counted));
  return remove_owned_paths(account, ids.uid);
}

}  // namespace qorin::ops::accounts
