// The suspension state of one account: read from the websites, cron and
// logins areas and from the account's own password entries.
#include "ops/accounts/account_operations.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/logins/account_logins.hpp"
#include "ops/sites/inspect_account_sites.hpp"

namespace qorin::ops::accounts {

AccountResult<AccountSuspensionState> AccountOperations::suspension_state(
    const core::validation::AccountName& account, sites::SiteHost& site_host,
    const cron::CronHost& cron_host, const logins::LoginsHost& logins_host) const {
  // Root, system users and the logins that share an account's uid have no
  // suspension state of their own; reading theirs would only mislead.
  QORIN_TRY_VOID(require_hosting_account(account));
  AccountSuspensionState state;

  auto sites = sites::inspect_account_sites(site_host, account);
  if (!sites) return core::Err{AccountError::sites(sites.error().message())};
  state.sites = std::move(sites->sites);
  state.sites_listed = sites->listed;

  auto cron = cron::inspect_account_cron(cron_host, account);
  if (!cron) return core::Err{AccountError::crontab(cron.error().message())};
  state.cron_entries = cron->entry_count;
  state.cron_suspended_entries = cron->suspended_entry_count;
  state.cron_foreign_lines = cron->foreign_line_count;

  auto logins = logins::account_logins(logins_host, *adapter_, account);
  if (!logins) return core::Err{AccountError::logins_inspection(logins.error().to_string())};
  state.logins = std::move(logins).value();

  const std::string passwd(adapter_->passwd_binary());
  auto status = host_->run(passwd, {"-S", account.str()});
  if (!status) return core::Err{std::move(status).error()};
  if (status->exit_status != 0) return core::Err{AccountError::command_failed(passwd, *status)};
  const auto locked = logins::locked_status(status->stdout, account.as_str());
  if (!locked) return core::Err{AccountError::unreadable_output(passwd)};
  state.password_locked = *locked;

  auto stored = stored_password(account);
  if (!stored) return core::Err{std::move(stored).error()};
  state.stored_password = *stored;
  return state;
}

}  // namespace qorin::ops::accounts
