// Everything an account holds on the database server, removed when the
// account is deleted (the deletion holds the account's operation lock).
#pragma once

#include <chrono>
#include <cstdint>

#include "core/validation/name.hpp"
#include "ops/db/db_host.hpp"

namespace qorin::ops::db {

// How long the deletion waits for the account's ended sessions to leave
// the server (a killed session rolls its open transaction back first, and
// holds its locks until it is done) before it drops anything.
inline constexpr std::chrono::milliseconds kSessionsEndBudget{15000};

// Lists the account's databases (list_databases: server schemas are never
// among them) and its users at localhost (the names that decode as the
// account's, sorted); locks the users and ends their sessions; when there
// are databases, waits up to `budget` until no session of the account's
// remains; then drops each database and then each user, in that order. The
// first failing statement ends the call with its error: what came before it
// is gone, what comes after it stays, and a repeat takes up what is left
// because it lists afresh. Sessions still there at the budget's end (a
// rollback going on), or a DROP that waited past its lock bound, give
// ClientFailed with ServerError::LockWaitTimeout, nothing dropped by that
// step.
DbResult<void> drop_account_databases(const DbHost& host,
                                      const core::validation::AccountName& account,
                                      std::chrono::milliseconds budget = kSessionsEndBudget);

}  // namespace qorin::ops::db
