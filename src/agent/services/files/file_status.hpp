// How a failure of a write or removal inside a home reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/files/files_op_error.hpp"

namespace qorin::agent::services::file_status {

// NotFound for a missing entry, Rejected for what the account's tree refuses,
// HostFailure for the rest; the message is the error's text, no detail.
v1::AgentError to_agent_error(const ops::files::FilesOpError& error);

}  // namespace qorin::agent::services::file_status
