/*
 * Converts the result of a home-group repair run into its protocol message, passing the counts
 * through saturated and each list entry through wire_repaired or wire_refused, in the order the
 * report holds them.
 */
#include "agent/services/accounts/wire_home_group_repair_report.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qorin::agent::services::account_replies {

namespace {

std::uint32_t saturated(std::uint64_t count) {
  // The minimum is taken in 64 bits, before the narrowing: a bare cast would turn 4294967296 into
  // 0.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

v1::RepairedHome wire_repaired(const ops::accounts::RepairedHome& home) {
  v1::RepairedHome out;
  out.set_account(home.account.str());
  out.set_home(home.home);
  return out;
}

v1::RefusedHome wire_refused(const ops::accounts::RefusedHome& home) {
  v1::RefusedHome out;
  out.set_account(home.account.str());
  out.set_home(home.home);
  out.set_refusal(static_cast<std::int32_t>(home.refusal) + 1);
  return out;
}

v1::RepairAccountHomeGroupsOk wire_home_group_repair_report(
    const ops::accounts::HomeGroupRepairReport& report) {
  v1::RepairAccountHomeGroupsOk out;
  out.set_examined(saturated(report.examined));
  out.set_already_correct(saturated(report.already_correct));
  for (const auto& home : report.repaired) *out.add_repaired() = wire_repaired(home);
  // Planned homes use the same message as repaired ones; only the list they are in says whether
  // anything was changed.
  for (const auto& home : report.planned) *out.add_planned() = wire_repaired(home);
  for (const auto& home : report.refused) *out.add_refused() = wire_refused(home);
  return out;
}

}  // namespace qorin::agent::services::account_replies
