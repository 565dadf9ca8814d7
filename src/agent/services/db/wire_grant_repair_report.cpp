/*
 * Copies a grant repair report into its protobuf form, entry by entry and in the report's order,
 * with the counts narrowed to 32 bits.
 */
#include "agent/services/db/wire_grant_repair_report.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qorin::agent::services {

namespace {

std::uint32_t saturated(std::uint64_t count) {
  // Caps instead of wrapping: 4294967296 goes out as 4294967295, where a plain cast would give 0.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

v1::RepairedGrant wire_repaired(const ops::db::RepairedGrant& grant) {
  v1::RepairedGrant wire;
  wire.set_database(grant.database);
  wire.set_user(grant.user);
  for (const auto& name : grant.also_matched) wire.add_also_matched(name);
  return wire;
}

v1::RefusedGrant wire_refused(const ops::db::RefusedGrant& grant) {
  v1::RefusedGrant wire;
  wire.set_host(grant.host);
  wire.set_database_pattern(grant.database);
  wire.set_user(grant.user);
  // Sent one higher than the enumerator, so a reason numbered 0 goes out as 1 and differs from an
  // unset field, which reads as 0. Renumbering the reasons changes what is sent.
  wire.set_refusal(static_cast<std::int32_t>(grant.reason) + 1);
  return wire;
}

v1::RepairDatabaseGrantsOk wire_grant_repair_report(const ops::db::GrantRepairReport& report) {
  v1::RepairDatabaseGrantsOk wire;
  wire.set_examined(saturated(report.rows_examined));
  wire.set_already_correct(saturated(report.already_correct));
  for (const auto& grant : report.repaired) *wire.add_repaired() = wire_repaired(grant);
  for (const auto& grant : report.planned) *wire.add_planned() = wire_repaired(grant);
  for (const auto& grant : report.refused) *wire.add_refused() = wire_refused(grant);
  return wire;
}

}  // namespace qorin::agent::services
