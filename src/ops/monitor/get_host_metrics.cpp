/*
 * Builds one snapshot of the host's load from kernel text read through the host object. CPU use
 * needs two samples, since the tick counters only grow and a single reading says nothing about the
 * present; the other figures are read once, after the second sample. The result is filled in only
 * when every reading has succeeded.
 */
#include "ops/monitor/get_host_metrics.hpp"

#include <algorithm>

#include "ops/monitor/model/cpu_times.hpp"
#include "ops/monitor/model/load_average.hpp"
#include "ops/monitor/model/memory_usage.hpp"
#include "ops/monitor/model/network_counters.hpp"
#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor {
namespace {

// Stands for text that was read but lacks an expected field or does not parse; a failed read keeps
// the host's own error.
const MonitorError kKernel(MonitorError::Kind::KernelStatistics);

MonitorResult<CpuTimes> sample_cpu(const MonitorHost& host) {
  auto text = host.read_cpu_times();
  if (!text) return core::Err{text.error()};
  auto times = CpuTimes::parse(*text);
  if (!times) return core::Err{kKernel};
  return *times;
}

// Busy ticks gained as a percentage of all ticks gained: from busy 100, idle 900 to busy 150, idle
// 1050 is 50 of 200, so 25.
double cpu_share(const CpuTimes& first, const CpuTimes& second) {
  std::uint64_t total1 = text::saturating_add(first.busy, first.idle);
  std::uint64_t total2 = text::saturating_add(second.busy, second.idle);
  // Equal or falling totals would divide by zero or wrap the unsigned subtraction.
  if (total2 <= total1) return 0.0;
  std::uint64_t busy = second.busy > first.busy ? second.busy - first.busy : 0;
  double share = static_cast<double>(busy) / static_cast<double>(total2 - total1) * 100.0;
  // If idle falls while busy rises, the busy gain can exceed the total gain, so the share is
  // capped.
  return std::min(share, 100.0);
}

}  // namespace

MonitorResult<HostMetrics> get_host_metrics(const MonitorHost& host) {
  auto first = sample_cpu(host);
  if (!first) return core::Err{first.error()};
  host.pause_between_cpu_samples();
  auto second = sample_cpu(host);
  if (!second) return core::Err{second.error()};

  auto memory = host.read_memory();
  if (!memory) return core::Err{memory.error()};
  auto mem_total = memory_usage::field(*memory, "MemTotal:");
  auto mem_available = memory_usage::field(*memory, "MemAvailable:");
  if (!mem_total || !mem_available) return core::Err{kKernel};

  auto net_text = host.read_network_counters();
  if (!net_text) return core::Err{net_text.error()};
  auto net = NetworkCounters::parse(*net_text);
  if (!net) return core::Err{kKernel};

  auto load_text = host.read_load_average();
  if (!load_text) return core::Err{load_text.error()};
  auto load = LoadAverage::parse(*load_text);
  if (!load) return core::Err{kKernel};

  auto disk = host.filesystem_usage("/");
  if (!disk) return core::Err{disk.error()};

  HostMetrics m;
  m.cpu_percent = cpu_share(*first, *second);
  // The kernel gives these fields in KiB; the product saturates instead of wrapping.
  m.memory_total_bytes = text::saturating_mul(*mem_total, 1024);
  m.memory_used_bytes =
      text::saturating_mul(*mem_total > *mem_available ? *mem_total - *mem_available : 0, 1024);
  m.disk_used_bytes = disk->used_bytes;
  m.disk_total_bytes = disk->total_bytes;
  m.network_received_bytes = net->received_bytes;
  m.network_transmitted_bytes = net->transmitted_bytes;
  m.load_average_1m = load->one;
  m.load_average_5m = load->five;
  m.load_average_15m = load->fifteen;
  return m;
}

}  // namespace qorin::ops::monitor
