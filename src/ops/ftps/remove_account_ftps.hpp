// Removing every FTPS login of an account, and its jail, when the account is
// deleted.
#pragma once

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/ftps/ftps_host.hpp"

namespace qorin::ops::ftps {

// The caller (account deletion) already holds the account's lock; this takes
// none. Deletes each of the jail's logins in name order (one already gone is
// passed over; any other failure ends it with the rest still there), then
// tears the jail down (see tear_down_account_jail). Running it again after
// any failure or crash picks up where it stopped; on a clean account it
// succeeds without running anything but the listing.
FtpsResult<void> remove_account_ftps(const FtpsHost& host,
                                     const distro::adapter::DistroAdapter& adapter,
                                     const core::validation::AccountName& account);

}  // namespace qorin::ops::ftps
