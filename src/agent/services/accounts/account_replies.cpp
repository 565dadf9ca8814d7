#include "agent/services/accounts/account_replies.hpp"

#include <limits>

namespace qorin::agent::services::account_replies {

namespace accounts = qorin::ops::accounts;

v1::CreateAccountOk created_ok(const accounts::CreatedAccount& created) {
  v1::CreateAccountOk out;
  out.set_home(created.home);
  out.set_uid(created.uid);
  return out;
}

std::uint64_t limit_bytes(accounts::QuotaBlocks blocks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (blocks.blocks > kMax / 1024) return kMax;
  return blocks.blocks * 1024;
}

v1::GetAccountUsageOk usage_ok(const accounts::AccountUsage& usage) {
  v1::GetAccountUsageOk out;
  out.set_used_bytes(usage.used_bytes);
  switch (usage.quota.kind()) {
    case accounts::AccountQuota::Kind::HardLimit:
      out.set_quota_bytes(limit_bytes(usage.quota.blocks()));
      out.set_quota_state(1);
      break;
    case accounts::AccountQuota::Kind::NoHardLimit:
      out.set_quota_state(2);
      break;
    case accounts::AccountQuota::Kind::NotEnforceable:
      out.set_quota_state(3);
      // Only these two classes reach here: Enabled never gives NotEnforceable.
      out.set_quota_reason(
          usage.quota.enforceability() == accounts::QuotaEnforceability::MountOptionOnly ? 2 : 1);
      break;
  }
  return out;
}

}  // namespace qorin::agent::services::account_replies
