// The checks of a SetDatabasePassword request, before any host work.
#pragma once

#include "agent/v1/common.pb.h"
#include "agent/v1/db.pb.h"
#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "core/validation/password.hpp"

namespace qorin::agent::services {

struct PasswordChange {
  core::validation::DbUserName user;
  core::validation::Password password;
};

// The account, then the user name, then the password; the first refusal is
// InvalidArgument with the check's text.
core::Result<PasswordChange, v1::AgentError> validated_password_change(
    const v1::SetDatabasePasswordRequest& request);

}  // namespace qorin::agent::services
