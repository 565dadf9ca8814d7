// How an SFTP login failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/sftp/sftp_error.hpp"

namespace qorin::agent::services::sftp_status {

// UserExists 2, UserNotFound and AccountMissing 3, PasswordRefused 4, Busy
// 9, every other variant 5. The message is the error's text; the detail is
// empty.
v1::AgentError to_agent_error(const ops::sftp::SftpError& error);

}  // namespace qorin::agent::services::sftp_status
