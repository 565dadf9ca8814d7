/*
 * Reduces the raw machine-id text and the kernel's IPv4 route table to two optional values;
 * unusable input gives an empty value, not an error.
 */
#include <cstdint>

#include "ops/monitor/model/machine_identity.hpp"
#include "ops/monitor/model/primary_interface.hpp"
#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor {

MachineIdentity MachineIdentity::from_raw(const std::optional<std::string>& raw) {
  if (!raw) return {};
  auto trimmed = text::trim(*raw);
  if (trimmed.empty()) return {};
  return MachineIdentity{std::string(trimmed)};
}

PrimaryInterface PrimaryInterface::from_ipv4_routes(std::string_view routes) {
  auto all = text::lines(routes);
  std::optional<std::string_view> best;
  std::uint32_t best_metric = 0;
  // Index 0 is the table's column header.
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto w = text::words(all[i]);
    if (w.size() < 7 || w[1] != "00000000") continue;
    std::uint32_t metric = text::parse_u32(w[6]).value_or(UINT32_MAX);
    // Without `!best`, a sole default route whose metric reads as UINT32_MAX would lose to
    // nothing.
    if (!best || metric < best_metric) {
      best = w[0];
      best_metric = metric;
    }
  }
  if (!best) return {};
  return PrimaryInterface{std::string(*best)};
}

}  // namespace qorin::ops::monitor
