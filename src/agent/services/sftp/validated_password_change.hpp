// The checks of SetSftpPassword: the same as a creation's.
#pragma once

#include "agent/rpc/envelope.hpp"
#include "agent/v1/sftp.pb.h"
#include "core/result.hpp"
#include "ops/sftp/model/sftp_user_request.hpp"

namespace qorin::agent::services::sftp {

core::Result<ops::sftp::model::SftpUserRequest, v1::AgentError> validated_password_change(
    const v1::SetSftpPasswordRequest& request);

}  // namespace qorin::agent::services::sftp
