#pragma once

#include <string>

#include "core/validation/name.hpp"
#include "ops/accounts/model/home_group_repair_refusal.hpp"

namespace qorin::ops::accounts {

// A home the repair left alone, and why.
struct RefusedHome {
  core::validation::AccountName account;
  // The recorded home for RecordedHomeElsewhere, else "/home/NAME".
  std::string home;
  HomeGroupRepairRefusal refusal = HomeGroupRepairRefusal::Missing;

  bool operator==(const RefusedHome&) const = default;
};

}  // namespace qorin::ops::accounts
