/*
 * Converts byte counts to 1 KiB quota blocks and reads a hard limit back out of the quota tool's
 * report. Reading goes in two steps: the mount table gives the device behind the home root, then
 * the report is searched for that device's line.
 */
#include "ops/accounts/quota_blocks.hpp"

#include <optional>

#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::accounts {
namespace {

namespace text = core::text;

// The device mounted on exactly `home_root`: of several mount lines for it
// the last, which is the one in effect.
std::optional<std::string_view> mounted_device(std::string_view mounts, std::string_view home_root) {
  std::optional<std::string_view> device;
  for (auto line : text::lines(mounts)) {
    auto w = text::words(line, 2);
    if (w.size() == 2 && w[1] == home_root) device = w[0];
  }
  return device;
}

}  // namespace

QuotaBlocks QuotaBlocks::from_bytes(std::uint64_t bytes) {
  // Adding 1023 before dividing would wrap near 2^64, so the remainder is tested instead: 1536
  // gives 1 + 1 = 2, 2048 gives 2 + 0 = 2.
  return QuotaBlocks{bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0)};
}

std::string QuotaBlocks::as_argument() const { return std::to_string(blocks); }

std::optional<QuotaBlocks> QuotaBlocks::parse_hard_limit(std::string_view quota_output,
                                                         std::string_view mounts,
                                                         std::string_view home_root) {
  const auto device = mounted_device(mounts, home_root);
  if (!device) return std::nullopt;
  for (auto line : text::lines(quota_output)) {
    auto w = text::words(line, 4);
    if (w.size() < 4 || w[0] != *device) continue;
    std::string_view hard = w[3];
    while (hard.ends_with('*')) hard.remove_suffix(1);
    // A field that does not parse lets the search go on; "0" is returned as zero blocks, distinct
    // from nothing.
    if (auto blocks = text::parse_u64(hard)) return QuotaBlocks{*blocks};
  }
  return std::nullopt;
}

}  // namespace qorin::ops::accounts
