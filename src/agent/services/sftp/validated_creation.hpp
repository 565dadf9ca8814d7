// The checks of CreateSftpUser and SetSftpPassword: the login
// (validated_sftp_user), then the password (validated_credential).
#pragma once

#include "agent/rpc/envelope.hpp"
#include "agent/v1/sftp.pb.h"
#include "core/result.hpp"
#include "ops/sftp/model/sftp_user_request.hpp"

namespace qorin::agent::services::sftp {

core::Result<ops::sftp::model::SftpUserRequest, v1::AgentError> validated_creation(
    const v1::CreateSftpUserRequest& request);

}  // namespace qorin::agent::services::sftp
