// Removing an account's database together with its user.
#pragma once

#include "core/validation/name.hpp"
#include "ops/db/db_host.hpp"

namespace qorin::ops::db {

// The existence test (NotFound when the database is missing, or is a
// server schema, and nothing is dropped), then
// DROP USER IF EXISTS for the user at localhost (the user goes with the
// database, whatever other grants it holds) and, under the account's
// AccountUsersLock, its other users split its connections anew
// (connection_budget.hpp), then DROP DATABASE. A drop cut
// or failed after the user went leaves the database for the repeat to
// finish. The drop waits as long as the server makes it wait (a tenant's
// open transaction on one of its tables), and holds no lock meanwhile: a
// creation of the name finds the database until its drop is the last
// step done. Four client runs, and one more per user whose share grows.
DbResult<void> drop_database(const DbHost& host, const core::validation::DatabaseName& database,
                             const core::validation::DbUserName& user);

}  // namespace qorin::ops::db
