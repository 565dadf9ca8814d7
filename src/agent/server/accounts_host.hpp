// The real accounts host, as the daemon builds it wherever account
// operations run (the Accounts service, the finishing of cut deletions at
// start-up): a deleted account's kept restore data is removed by the backup
// area's own cleanup, on the host's own places. The accounts area reaches
// the backup area only through this host, so the two libraries do not
// depend on each other.
#pragma once

#include <memory>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/accounts/process_system_host.hpp"

namespace qorin::agent::server {

// `adapter` lives as long as the process.
std::shared_ptr<const ops::accounts::ProcessSystemHost> make_accounts_host(
    const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::agent::server
