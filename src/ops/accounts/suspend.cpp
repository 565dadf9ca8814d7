// Suspension touches only the password lock and the shell; sites, cron
// entries and logins are suspended by their own services.
#include "ops/accounts/account_operations.hpp"

namespace qorin::ops::accounts {

AccountResult<void> AccountOperations::suspend(const core::validation::AccountName& account) const {
  QORIN_TRY_VOID(require_hosting_account(account));
  const std::string usermod(adapter_->usermod_binary());
  QORIN_TRY_VOID(expect_success(usermod, {"--lock", account.str()}));
  return expect_success(usermod, {"--shell", std::string(adapter_->nologin_shell()), account.str()});
}

AccountResult<void> AccountOperations::unsuspend(const core::validation::AccountName& account) const {
  QORIN_TRY_VOID(require_hosting_account(account));
  auto stored = stored_password(account);
  if (!stored) return core::Err{std::move(stored).error()};
  const std::string usermod(adapter_->usermod_binary());
  // Only a locked hash is unlocked: unlocking "!" would leave an empty,
  // password-less field, and an account that never had a password keeps none.
  if (*stored == StoredPassword::LockedHash) {
    QORIN_TRY_VOID(expect_success(usermod, {"--unlock", account.str()}));
  }
  return expect_success(usermod, {"--shell", std::string(adapter_->nologin_shell()), account.str()});
}

}  // namespace qorin::ops::accounts
