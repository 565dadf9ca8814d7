// The size of one database: data plus indexes of its tables, in bytes.
#pragma once

#include <cstdint>

namespace qorin::ops::db {

struct DatabaseSizeReport {
  std::uint64_t bytes = 0;

  bool operator==(const DatabaseSizeReport&) const = default;
};

}  // namespace qorin::ops::db
