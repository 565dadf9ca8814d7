#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorin::ops::monitor {

// Byte counters of /proc/net/dev summed over every interface but "lo".
struct NetworkCounters {
  std::uint64_t received_bytes = 0;
  std::uint64_t transmitted_bytes = 0;

  // Malformed lines are skipped; nothing when no interface line was read.
  static std::optional<NetworkCounters> parse(std::string_view text);

  bool operator==(const NetworkCounters&) const = default;
};

}  // namespace qorin::ops::monitor
