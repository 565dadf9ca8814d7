#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorin::ops::monitor {

// CPU ticks of the aggregate "cpu" line of /proc/stat.
struct CpuTimes {
  std::uint64_t busy = 0;  // every counted tick that is neither idle nor iowait
  std::uint64_t idle = 0;  // idle plus iowait

  // The first line whose first word is exactly "cpu"; its first eight numbers
  // (user, nice, system, idle, iowait, irq, softirq, steal) must all read.
  static std::optional<CpuTimes> parse(std::string_view text);

  bool operator==(const CpuTimes&) const = default;
};

}  // namespace qorin::ops::monitor
