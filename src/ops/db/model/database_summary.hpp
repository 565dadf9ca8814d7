// One database of an account, as the server lists it.
#pragma once

#include "core/validation/name.hpp"

namespace qorin::ops::db {

struct DatabaseSummary {
  core::validation::DatabaseName name;

  bool operator==(const DatabaseSummary&) const = default;
};

}  // namespace qorin::ops::db
