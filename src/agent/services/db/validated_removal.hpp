// The checks of a DropDatabase request, before any host work.
#pragma once

#include "agent/v1/common.pb.h"
#include "agent/v1/db.pb.h"
#include "core/result.hpp"
#include "core/validation/name.hpp"

namespace qorin::agent::services {

struct DatabaseRemoval {
  core::validation::DatabaseName database;
  core::validation::DbUserName user;
};

// The account, then the database name, then the user name; the first
// refusal is InvalidArgument with the check's text.
core::Result<DatabaseRemoval, v1::AgentError> validated_removal(
    const v1::DropDatabaseRequest& request);

}  // namespace qorin::agent::services
