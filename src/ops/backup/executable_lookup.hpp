// Whether a program is there to be run: the one question the start-up check
// of the backup tools asks, behind an interface so the check can be tested
// without touching the programs.
#pragma once

#include <string>

namespace qorin::ops::backup {

class ExecutableLookup {
 public:
  virtual ~ExecutableLookup() = default;
  virtual bool is_executable(const std::string& path) const = 0;
};

}  // namespace qorin::ops::backup
