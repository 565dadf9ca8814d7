#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/validation/web.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/firewall/firewall_host.hpp"

namespace qorin::ops::firewall {

// Bans `address` for `duration_seconds` (0: for good), under
// FIREWALL_MUTATIONS (waited for). One nft run adds the address to its
// family's set as one transaction (see ban_transaction), so the latest
// request always wins: a permanent ban replaces a timed one and a timed ban
// a permanent one. When nft answers that the table or set is not there, the
// table is ensured (ensure_bans_table_under_lock) and the transaction runs
// once more. The cost of a ban thus does not grow with the bans already in
// the table: the table is listed only when it is missing. Any other non-zero
// exit is NftFailed with nft's standard error.
FirewallResult<void> ban_address(const FirewallHost& host,
                                 const distro::adapter::DistroAdapter& adapter,
                                 const core::validation::BanAddress& address,
                                 std::uint32_t duration_seconds);

// nft's arguments for one ban, one word each:
//   add element inet qorin_bans SET { A } ;
//   delete element inet qorin_bans SET { A } ;
//   add element inet qorin_bans SET { A timeout D }
// (the last without "timeout D" for a permanent ban). The first add makes
// sure the delete finds the address; the delete clears an earlier timeout,
// which a plain add of an existing element keeps on kernels before 6.12.
std::vector<std::string> ban_transaction(const core::validation::BanAddress& address,
                                         std::uint32_t duration_seconds);

// A timeout as nft reads it: "3600s" below 100,000,000 seconds, above that
// days, hours, minutes and seconds ("49710d6h28m15s"), because nft refuses
// nine or more digits of seconds ("value too large").
std::string nft_duration(std::uint32_t seconds);

}  // namespace qorin::ops::firewall
