#include "ops/accounts/account_operations.hpp"

namespace qorin::ops::accounts {

std::string home_path(const core::validation::AccountName& account) {
  return std::string(kHomeRoot) + "/" + account.str();
}

AccountResult<CreatedAccount> AccountOperations::create(const core::validation::AccountName& account,
                                                        std::uint64_t) const {
  return core::Err{AccountError::host_state("not built yet")};
}
AccountResult<void> AccountOperations::suspend(const core::validation::AccountName&) const {
  return core::Err{AccountError::host_state("not built yet")};
}
AccountResult<void> AccountOperations::unsuspend(const core::validation::AccountName&) const {
  return core::Err{AccountError::host_state("not built yet")};
}
AccountResult<void> AccountOperations::apply_quota(const core::validation::AccountName&,
                                                   std::uint64_t) const {
  return core::Err{AccountError::host_state("not built yet")};
}
AccountResult<AccountUsage> AccountOperations::usage(const core::validation::AccountName&) const {
  return core::Err{AccountError::host_state("not built yet")};
}
AccountResult<void> AccountOperations::require_existing(const core::validation::AccountName&) const {
  return core::Err{AccountError::host_state("not built yet")};
}
AccountResult<void> AccountOperations::require_hosting_account(
    const core::validation::AccountName&) const {
  return core::Err{AccountError::host_state("not built yet")};
}
AccountResult<std::uint32_t> AccountOperations::read_uid(const core::validation::AccountName&) const {
  return core::Err{AccountError::host_state("not built yet")};
}
AccountResult<StoredPassword> AccountOperations::stored_password(
    const core::validation::AccountName&) const {
  return core::Err{AccountError::host_state("not built yet")};
}
AccountResult<void> AccountOperations::expect_success(const std::string&,
                                                      const std::vector<std::string>&) const {
  return core::Err{AccountError::host_state("not built yet")};
}

}  // namespace qorin::ops::accounts
