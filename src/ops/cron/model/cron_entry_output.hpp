// What an entry's last run left: the tail of its output and its run record.
#pragma once

#include <optional>
#include <string>

#include "ops/cron/model/cron_run_record.hpp"

namespace qorin::ops::cron {

struct CronEntryOutput {
  // The last bytes of the output file (invalid UTF-8 replaced); absent when
  // there is no output file.
  std::optional<std::string> output;
  // Absent when there is no exit file.
  std::optional<CronRunRecord> last_run;

  bool operator==(const CronEntryOutput&) const = default;
};

}  // namespace qorin::ops::cron
