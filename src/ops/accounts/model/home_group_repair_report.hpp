// What one run of the home-group repair did or would do. The lists follow
// the order in which accounts are examined (ascending by name).
#pragma once

#include <cstdint>
#include <vector>

#include "ops/accounts/model/refused_home.hpp"
#include "ops/accounts/model/repaired_home.hpp"

namespace qorin::ops::accounts {

struct HomeGroupRepairReport {
  std::vector<RepairedHome> repaired;  // changed by this run
  std::vector<RepairedHome> planned;   // report-only: would have been changed
  std::vector<RefusedHome> refused;
  std::uint64_t examined = 0;         // accounts considered, after de-duplication
  std::uint64_t already_correct = 0;  // passed every check, group already right

  bool operator==(const HomeGroupRepairReport&) const = default;
};

}  // namespace qorin::ops::accounts
