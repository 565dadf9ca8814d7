// A new database of an account, with its user and the user's grant on it.
#pragma once

#include <functional>
#include <string>

#include "ops/db/db_host.hpp"
#include "ops/db/model/create_database_request.hpp"

namespace qorin::ops::db {

// Under the name's DatabaseNameLock, in order: the existence test
// (AlreadyExists when the database is there, or is a server schema, before
// any other statement); every grant that a user of the account holds on the
// database's escaped pattern is revoked (the database does not exist, so
// they are leftovers of a creation or drop cut short); under the account's
// AccountUsersLock, a user the server does not know is refused with
// UsersUsedUp once the account has users_allowed of them
// (connection_budget.hpp), the user is made with CREATE OR REPLACE USER at
// localhost and the password unless it holds a grant on another database
// (then it keeps its password), and the account's users are split its
// connections anew (split_connections); GRANT ALL
// PRIVILEGES on the escaped pattern (so the user gains nothing on a database
// whose name differs only where this one holds "_"); CREATE DATABASE
// (utf8mb4, utf8mb4_unicode_ci) last.
//
// The database is made last so that a creation cut or failed at any step
// leaves no database: the repeat passes the existence test and finishes the
// creation instead of answering "already exists". When CREATE DATABASE
// itself fails, the grant is taken back (a failure to do so is logged, never
// returned in place of the first error) unless another request made the
// database first (the server's 1007, AlreadyExists).
DbResult<void> create_database(const DbHost& host, const CreateDatabaseRequest& request);

// Whether a restore's rollback set still counts the database as its own (a
// reload of it is due): asked under the name's lock, before anything else.
using RestoreOwnsDatabase = std::function<bool(const std::string& database)>;

// The same, answering AlreadyExists before any statement when
// `restore_owns` says a restore's reload of the name is still due: the name
// holds that restore's content once the reload has run, and a database made
// now would be taken for the tenant's and keep the reload from ever running.
DbResult<void> create_database(const DbHost& host, const CreateDatabaseRequest& request,
                               const RestoreOwnsDatabase& restore_owns);

}  // namespace qorin::ops::db
