// The restore cleanup the daemon gives the real accounts host: the backup
// area's, on the host's own places. Only tests that run in the sandbox
// delete accounts through a host built with it.
#pragma once

#include <cstdint>
#include <memory>

#include "ops/accounts/process_system_host.hpp"
#include "ops/backup/rollback_set.hpp"

namespace qorin::ops::accounts::testing {

inline void forget_restores_on_host(const core::validation::AccountName& account, std::uint32_t uid) {
  backup::forget_account_restores(account, uid);
}

inline std::shared_ptr<ProcessSystemHost> make_real_host(const distro::adapter::DistroAdapter& adapter) {
  return std::make_shared<ProcessSystemHost>(adapter, forget_restores_on_host);
}

}  // namespace qorin::ops::accounts::testing
