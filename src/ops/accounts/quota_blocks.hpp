// Quota sizes in 1 KiB blocks, as the quota tools count them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorin::ops::accounts {

struct QuotaBlocks {
  std::uint64_t blocks = 0;

  // The byte count divided by 1024, rounded up: 0 gives 0, 1 to 1024 give 1,
  // 1025 gives 2; 2^64-1 bytes give 2^54 blocks (no overflow).
  static QuotaBlocks from_bytes(std::uint64_t bytes);

  // Decimal, no sign, no leading zeros ("0" for zero): setquota's argument.
  std::string as_argument() const;

  // The hard block limit of /home in the wide report of `quota -u -w NAME`
  // (filesystem, blocks, soft limit, hard limit, grace, files, ...). Only a
  // line whose first field is exactly the device that `mounts` (the text of
  // /proc/mounts) has mounted on exactly `home_root` counts, so another
  // filesystem's line is never taken for /home's; of several mounts on
  // `home_root` the last (the one in effect) decides. The fourth field, less
  // any trailing "*" (over the limit), read as an optional "+" and digits.
  // The first such line that reads decides; nothing when none does, or when
  // nothing is mounted on `home_root`.
  static std::optional<QuotaBlocks> parse_hard_limit(std::string_view quota_output,
                                                     std::string_view mounts,
                                                     std::string_view home_root);

  auto operator<=>(const QuotaBlocks&) const = default;
};

}  // namespace qorin::ops::accounts
