#pragma once

#include <string_view>
#include <vector>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/firewall/firewall_host.hpp"
#include "ops/firewall/model/active_ban.hpp"

namespace qorin::ops::firewall {

// The bans of banned_v4 in nft's order, then those of banned_v6, as nft
// lists them now ("-j list set"). Takes no lock and ensures no table. A set
// contributes nothing only when nft answers that it (or the table) is not
// there; any other failure is NftFailed with nft's standard error, so a
// failure never reads as "no bans". A listing that read_set_listing refuses
// is UnreadableNftOutput, and nothing is returned.
FirewallResult<std::vector<ActiveBan>> list_bans(const FirewallHost& host,
                                                 const distro::adapter::DistroAdapter& adapter);

// The bans in nft's JSON listing of one set:
//   {"nftables": [{"metainfo": {...}}, {"set": {..., "elem": [...]}}]}
// An element is the address text (a permanent ban) or
//   {"elem": {"val": ADDRESS, "expires": SECONDS, ...}}
// with "expires" optional and a non-negative integer. Items without "set"
// are skipped; a set without "elem" has no bans. UnreadableNftOutput for
// text that is not JSON, a root without a non-empty "nftables" array, no
// "set" item at all, a "set" or "elem" of the wrong type, an element of any
// other shape (an address range or prefix), an "expires" that is negative,
// fractional or text, and an address that is not canonical.
FirewallResult<std::vector<ActiveBan>> read_set_listing(std::string_view json);

}  // namespace qorin::ops::firewall
