/*
 * Adds up the received and transmitted bytes of the interface lines, saturating at the maximum.
 */
#include "ops/monitor/model/network_counters.hpp"

#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor {

std::optional<NetworkCounters> NetworkCounters::parse(std::string_view text) {
  NetworkCounters sum;
  bool seen = false;
  for (auto line : text::lines(text)) {
    auto colon = line.find(':');
    // The table's two header lines hold no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    auto name = text::trim(line.substr(0, colon));
    if (name.empty() || text::contains_space(name)) continue;
    auto w = text::words(line.substr(colon + 1));
    if (w.size() < 9) continue;
    std::uint64_t v[9];
    bool ok = true;
    for (int i = 0; i < 9 && ok; ++i) {
      auto n = text::parse_u64(w[i]);
      ok = n.has_value();
      if (ok) v[i] = *n;
    }
    if (!ok) continue;
    // Set before the "lo" test, so a host with only loopback gives zero sums, not nothing.
    seen = true;
    if (name == "lo") continue;
    // Eight receive columns precede the transmit ones, hence words 0 and 8.
    sum.received_bytes = text::saturating_add(sum.received_bytes, v[0]);
    sum.transmitted_bytes = text::saturating_add(sum.transmitted_bytes, v[8]);
  }
  if (!seen) return std::nullopt;
  return sum;
}

}  // namespace qorin::ops::monitor
