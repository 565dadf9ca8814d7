// One managed cron entry: its id, its schedule and its state. The command
// itself lives in the entry's command file, never in the crontab line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/validation/cron.hpp"

namespace qorin::ops::cron {

struct CronEntry {
  core::validation::CronEntryId id;
  core::validation::CronSchedule schedule;
  // Absent in a parsed or new entry; filled only when the command file is
  // read back.
  std::optional<std::string> command;
  bool enabled = true;
  // The entry's line carried the suspended prefix.
  bool suspended = false;

  // The command stored in a command file's text: the text without one
  // trailing newline (the file holds the command and one newline).
  static std::string command_from_file(std::string_view text);

  bool operator==(const CronEntry&) const = default;
};

}  // namespace qorin::ops::cron
