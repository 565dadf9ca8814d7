// What one grant repair found and did. Every row read ends in exactly one of
// already_correct, repaired (planned in report-only mode) and refused, so
// rows_examined is their sum.
#pragma once

#include <cstdint>
#include <vector>

#include "ops/db/model/refused_grant.hpp"
#include "ops/db/model/repaired_grant.hpp"

namespace qorin::ops::db {

struct GrantRepairReport {
  std::vector<RepairedGrant> repaired;  // empty in report-only mode
  std::vector<RepairedGrant> planned;   // empty unless in report-only mode
  std::vector<RefusedGrant> refused;
  std::uint64_t rows_examined = 0;
  std::uint64_t already_correct = 0;

  bool operator==(const GrantRepairReport&) const = default;
};

}  // namespace qorin::ops::db
