// The firewall's two files and the names of what nft holds for it.
#pragma once

#include <string_view>

#include "core/validation/web.hpp"

namespace qorin::ops::firewall {

// The only store of the allowed ports (table inet qorin).
inline constexpr std::string_view kRulesetPath = "/etc/qorin/firewall.nft";
// Declares the empty ban table; applied only when the table is missing.
inline constexpr std::string_view kBansPath = "/etc/qorin/firewall-bans.nft";

inline constexpr std::string_view kBansTable = "qorin_bans";
inline constexpr std::string_view kBannedV4 = "banned_v4";
inline constexpr std::string_view kBannedV6 = "banned_v6";

// The set an address is banned in: its family decides.
inline std::string_view ban_set(const core::validation::BanAddress& address) {
  return address.is_ipv6() ? kBannedV6 : kBannedV4;
}

}  // namespace qorin::ops::firewall
