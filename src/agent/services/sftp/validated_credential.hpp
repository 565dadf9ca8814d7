// The password check shared by the SFTP and FTPS services.
#pragma once

#include <string_view>

#include "agent/rpc/envelope.hpp"
#include "core/result.hpp"
#include "core/validation/password.hpp"

namespace qorin::agent::services::sftp {

// Password::parse; a refusal is InvalidArgument with its text.
core::Result<core::validation::Password, v1::AgentError> validated_credential(std::string_view text);

}  // namespace qorin::agent::services::sftp
