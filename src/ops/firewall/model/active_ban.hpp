// One ban as nft lists it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/validation/web.hpp"

namespace qorin::ops::firewall {

struct ActiveBan {
  core::validation::BanAddress address;
  // Seconds until the ban expires; nothing for a permanent ban.
  std::optional<std::uint64_t> expires;

  bool operator==(const ActiveBan&) const = default;
};

}  // namespace qorin::ops::firewall
