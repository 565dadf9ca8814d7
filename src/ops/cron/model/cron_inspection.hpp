// The counts an account's suspension state reads from its crontab.
#pragma once

#include <cstdint>

namespace qorin::ops::cron {

// Each count saturates at 4294967295.
struct CronInspection {
  std::uint32_t entry_count = 0;            // managed entries
  std::uint32_t suspended_entry_count = 0;  // managed entries whose line carries "#susp# "
  std::uint32_t foreign_line_count = 0;     // lines above the managed section, blank ones included

  bool operator==(const CronInspection&) const = default;
};

}  // namespace qorin::ops::cron
