/*
 * Reduces the kernel's aggregate CPU line to busy and idle tick totals.
 */
#include "ops/monitor/model/cpu_times.hpp"

#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor {

std::optional<CpuTimes> CpuTimes::parse(std::string_view text) {
  for (auto line : text::lines(text)) {
    auto w = text::words(line);
    // An exact match skips per-core lines such as "cpu0".
    if (w.empty() || w[0] != "cpu") continue;
    // The label plus eight counters; later guest columns are ignored, as user and nice already
    // include them.
    if (w.size() < 9) return std::nullopt;
    std::uint64_t v[8];
    std::uint64_t total = 0;
    for (int i = 0; i < 8; ++i) {
      auto n = text::parse_u64(w[i + 1]);
      if (!n) return std::nullopt;
      v[i] = *n;
      total = text::saturating_add(total, *n);
    }
    CpuTimes t;
    t.idle = text::saturating_add(v[3], v[4]);
    t.busy = total > t.idle ? total - t.idle : 0;
    return t;
  }
  return std::nullopt;
}

}  // namespace qorin::ops::monitor
