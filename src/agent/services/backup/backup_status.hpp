// How a backup failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/backup/backup_error.hpp"

namespace qorin::agent::services::backup_status {

// A fixed code per kind: Busy 9, AlreadyExists 2, NoSuchBackup and
// ObjectMissing 3 (NotFound), ForeignAccount, MemberOutsideLayout,
// UnlistedDatabase and EndpointNotHttps 1 (InvalidArgument), the refusals
// of an unsafe root, an unminted name, a ceiling or a checksum 4
// (Rejected), every other kind 5 (HostFailure). The message is the error's
// text; the detail is always empty.
v1::AgentError to_agent_error(const ops::backup::BackupError& error);

}  // namespace qorin::agent::services::backup_status
