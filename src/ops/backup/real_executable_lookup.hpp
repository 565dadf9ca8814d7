// The executable lookup over the file system, which the daemon hands the
// start-up check of the backup tools.
#pragma once

#include <string>

#include "ops/backup/executable_lookup.hpp"

namespace qorin::ops::backup {

// True exactly when `path`, following symbolic links, leads to a regular
// file with at least one execute bit (0111); false when it does not or
// cannot be read.
class RealExecutableLookup final : public ExecutableLookup {
 public:
  bool is_executable(const std::string& path) const override;
};

}  // namespace qorin::ops::backup
