// Why the grant repair left a row of the database-level grants alone.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorin::ops::db {

enum class GrantRepairRefusal : std::uint8_t {
  NotLocalhost = 0,
  NotAPair = 1,
  NotExactlyAllPrivileges = 2,
  ForeignEscaping = 3,
};

// The reason's display text.
std::string_view to_string(GrantRepairRefusal reason);

}  // namespace qorin::ops::db
