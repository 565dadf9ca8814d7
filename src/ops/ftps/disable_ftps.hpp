// Stopping the FTPS daemon and unmarking it for start at boot; the
// configuration file stays for a later enable.
#pragma once

#include "distro/distro.hpp"
#include "ops/ftps/ftps_host.hpp"
#include "ops/ftps/model/ftps_state.hpp"

namespace qorin::ops::ftps {

// "disable --now" on the unit; a non-zero status is ServiceManagerRefused.
// Returns the status after the stop, without certificate.
FtpsResult<FtpsState> disable_ftps(const FtpsHost& host, const distro::DistroAdapter& adapter);

}  // namespace qorin::ops::ftps
