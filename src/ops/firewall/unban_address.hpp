#pragma once

#include "core/validation/web.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/firewall/firewall_host.hpp"

namespace qorin::ops::firewall {

// Deletes `address` from its family's set, under FIREWALL_MUTATIONS (waited
// for); the table is not ensured first. NotFound only when nft answers that
// the element, set or table is not there; any other failure (nft killed, no
// CAP_NET_ADMIN) is NftFailed with nft's standard error, so the panel is
// never told "not banned" while the ban stays.
FirewallResult<void> unban_address(const FirewallHost& host,
                                   const distro::adapter::DistroAdapter& adapter,
                                   const core::validation::BanAddress& address);

}  // namespace qorin::ops::firewall
