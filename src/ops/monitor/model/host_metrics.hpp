#pragma once

#include <cstdint>

namespace qorin::ops::monitor {

// One reading of the host, in the order of the reply's fields. Byte counts
// saturate at 2^64-1 rather than wrap.
struct HostMetrics {
  double cpu_percent = 0;  // 0 to 100 over the sampling window
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t disk_used_bytes = 0;  // of the file system holding "/", reserved blocks counted as used
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t network_received_bytes = 0;  // every interface but "lo"
  std::uint64_t network_transmitted_bytes = 0;
  double load_average_1m = 0;
  double load_average_5m = 0;
  double load_average_15m = 0;

  bool operator==(const HostMetrics&) const = default;
};

}  // namespace qorin::ops::monitor
