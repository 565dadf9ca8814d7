#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/firewall/firewall_host.hpp"

namespace qorin::ops::firewall {

// Makes sure table inet qorin_bans exists: asks nft to list it, and only
// when nft answers that it is not there applies the bans file (rendered,
// checked, written to /etc/qorin/firewall-bans.nft and loaded). That file
// deletes and redeclares the table, which empties both sets, so any other
// failure of the listing (nft killed, no CAP_NET_ADMIN) is NftFailed with
// nft's standard error and nothing is applied. The caller holds
// FIREWALL_MUTATIONS.
FirewallResult<void> ensure_bans_table_under_lock(const FirewallHost& host,
                                                  const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::ops::firewall
