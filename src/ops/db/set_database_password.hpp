// A new password for an account's database user.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/password.hpp"
#include "ops/db/db_host.hpp"

namespace qorin::ops::db {

// Counts the user at localhost (NotFound when there is none; an answer that
// is not a number is OutputUnreadable), then ALTER USER ... IDENTIFIED BY
// the password. A user dropped between the two statements makes the server
// refuse the ALTER (its 1396), which is answered NotFound as well, never
// "already exists". Two client runs.
DbResult<void> set_database_password(const DbHost& host, const core::validation::DbUserName& user,
                                     const core::validation::Password& password);

}  // namespace qorin::ops::db
