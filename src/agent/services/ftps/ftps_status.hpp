// How an FTPS failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/ftps/ftps_error.hpp"

namespace qorin::agent::services::ftps_status {

// NoCertificate, LoginNotFound and AccountMissing 3; CandidateRefused and
// PasswordRefused 4; LoginExists 2; Busy 9; every other variant 5. The
// message is the error's text; the detail is empty.
v1::AgentError to_agent_error(const ops::ftps::FtpsError& error);

}  // namespace qorin::agent::services::ftps_status
