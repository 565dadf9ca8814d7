// A grant row the repair left alone, with the row's values as read.
#pragma once

#include <string>

#include "ops/db/model/grant_repair_refusal.hpp"

namespace qorin::ops::db {

struct RefusedGrant {
  std::string host;
  std::string database;  // the stored pattern
  std::string user;
  GrantRepairRefusal reason = GrantRepairRefusal::NotLocalhost;

  bool operator==(const RefusedGrant&) const = default;
};

}  // namespace qorin::ops::db
