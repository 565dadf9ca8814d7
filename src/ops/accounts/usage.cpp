/*
 * Reports an account's disk use and its quota limit. The size is measured on the home tree, not
 * taken from the quota report, so it is filled in even where quotas cannot be enforced.
 */
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/quota_state.hpp"

namespace qorin::ops::accounts {

AccountResult<AccountUsage> AccountOperations::usage(const core::validation::AccountName& account) const {
  QORIN_TRY_VOID(require_hosting_account(account));
  AccountUsage usage;
  usage.used_bytes = host_->directory_size(home_path(account));

  auto quota = read_quota_state(*host_, *adapter_);
  if (!quota) return core::Err{std::move(quota).error()};
  // Not an error: the quota tool is not run, and the reason goes into a result that still carries
  // the size.
  if (quota->enforceability != QuotaEnforceability::Enabled) {
    usage.quota = AccountQuota::not_enforceable(quota->enforceability);
    return usage;
  }
  auto report = host_->run(std::string(adapter_->quota_binary()), {"-u", "-w", account.str()});
  if (!report) return core::Err{std::move(report).error()};
  // Its status is not looked at: a report without a readable line is no limit.
  auto hard = QuotaBlocks::parse_hard_limit(report->stdout, quota->mounts, kHomeRoot);
  usage.quota = hard ? AccountQuota::hard_limit(*hard) : AccountQuota::no_hard_limit();
  return usage;
}

}  // namespace qorin::ops::accounts
