// How the quota tools see /home right now; read by creation (to decide
// whether a quota can be set at all) and by usage.
#pragma once

#include <memory>
#include <string>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/accounts/quota_enforceability.hpp"
#include "ops/accounts/system_host.hpp"

namespace qorin::ops::accounts {

struct QuotaState {
  std::string mounts;  // the text of /proc/mounts
  QuotaEnforceability enforceability = QuotaEnforceability::NotConfigured;
};

// The quota state while the quota tool is still answering (see
// start_quota_state).
class PendingQuotaState {
 public:
  PendingQuotaState(std::string mounts, std::unique_ptr<StartedProgram> report)
      : mounts_(std::move(mounts)), report_(std::move(report)) {}

  // Waits for the quota tool and classifies its report with the mount
  // table; an error only when the tool cannot be waited for.
  AccountResult<QuotaState> finish() &&;

 private:
  std::string mounts_;
  std::unique_ptr<StartedProgram> report_;
};

// Reads /proc/mounts (HostState when unreadable) and starts `quotaon -p
// /home` (a start failure is returned; its status and standard error are
// not looked at), without waiting for its answer.
AccountResult<PendingQuotaState> start_quota_state(const SystemHost& host,
                                                   const distro::adapter::DistroAdapter& adapter);

// start_quota_state, then finish: the whole state at once.
AccountResult<QuotaState> read_quota_state(const SystemHost& host,
                                           const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::ops::accounts
