// How the quota tools see /home right now; read by creation (to decide
// whether a quota can be set at all) and by usage.
#pragma once

#include <string>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/accounts/quota_enforceability.hpp"
#include "ops/accounts/system_host.hpp"

namespace qorin::ops::accounts {

struct QuotaState {
  std::string mounts;  // the text of /proc/mounts
  QuotaEnforceability enforceability = QuotaEnforceability::NotConfigured;
};

// Reads /proc/mounts (HostState when unreadable), runs `quotaon -p /home`
// (a start failure is returned; its status and standard error are not looked
// at) and classifies the two.
AccountResult<QuotaState> read_quota_state(const SystemHost& host,
                                           const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::ops::accounts
