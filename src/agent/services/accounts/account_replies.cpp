/*
 * Turns the results of account operations into the messages the replies carry, copying plain
 * values and mapping domain types to wire numbers. The functions hold no state and do no I/O.
 * AccountsServiceImpl hands four of them to with_account as the `convert` step, so they see a
 * successful value and not an error; usage_ok leans on limit_bytes for the change of unit.
 */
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
  // Testing against the quotient keeps the check itself from overflowing. 2^54 - 1 blocks pass and
  // give 2^64 - 1024 bytes; one block more would wrap to 0 if it were multiplied.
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

v1::GetAccountSuspensionStateOk suspension_state_ok(const accounts::AccountSuspensionState& state) {
  v1::GetAccountSuspensionStateOk out;
  out.set_password_locked(state.password_locked);
  for (const auto& site : state.sites) {
    auto* fact = out.add_sites();
    fact->set_domain(site.domain);
    fact->set_suspended(site.suspended);
  }
  out.set_sites_listed(state.sites_listed);
  out.set_cron_entries(state.cron_entries);
  out.set_cron_suspended_entries(state.cron_suspended_entries);
  out.set_cron_foreign_lines(state.cron_foreign_lines);
  for (const auto& login : state.logins.logins) {
    auto* fact = out.add_logins();
    fact->set_user_name(login.user_name);
    fact->set_locked(login.locked);
    // The number follows the enumerator's position in the ops type, so reordering those
    // enumerators changes the wire: value 0 goes out as 1, value 1 as 2.
    fact->set_protocol(static_cast<std::int32_t>(login.protocol) + 1);
  }
  out.set_stored_password(static_cast<std::int32_t>(state.stored_password.value()) + 1);
  out.set_unrecognised_entries(state.logins.unrecognised_entries);
  return out;
}

v1::DeleteAccountOk deleted_ok(std::uint64_t home_bytes) {
  v1::DeleteAccountOk out;
  out.set_home_bytes(home_bytes);
  return out;
}

}  // namespace qorin::agent::services::account_replies
