// The last finished run of an entry, as its exit file tells it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qorin::ops::cron {

struct CronRunRecord {
  // The exit file's text, trimmed, as a signed decimal; absent when the text
  // is not such a number (an empty file, a run cut short while writing).
  std::optional<std::int32_t> exit_status;
  // The exit file's modification time, in whole seconds (an account may set
  // any time on its own file, so no finer type that could overflow).
  std::chrono::sys_seconds finished_at{};

  bool operator==(const CronRunRecord&) const = default;
};

}  // namespace qorin::ops::cron
