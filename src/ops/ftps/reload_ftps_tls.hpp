// Restarting a running FTPS daemon so that it reads renewed certificate
// files (vsftpd loads them once, at start).
#pragma once

#include "distro/distro.hpp"
#include "ops/ftps/ftps_host.hpp"
#include "ops/ftps/get_ftps_status.hpp"
#include "ops/ftps/model/ftps_state.hpp"

namespace qorin::ops::ftps {

// A stopped daemon is left stopped and its status returned. Otherwise the
// unit is restarted: a non-zero status, or a unit inactive afterwards, is
// ServiceManagerRefused; active but silent is NotAnswering. The status
// comes without certificate.
FtpsResult<FtpsState> reload_ftps_tls(const FtpsHost& host, const distro::DistroAdapter& adapter,
                                      const GreetingPatience& patience = {});

}  // namespace qorin::ops::ftps
