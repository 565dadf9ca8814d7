// Everything an account holds on the database server, removed when the
// account is deleted (the deletion holds the account's operation lock).
#pragma once

#include <cstdint>

#include "core/validation/name.hpp"
#include "ops/db/db_host.hpp"

namespace qorin::ops::db {

// Lists the account's databases (list_databases: server schemas are never
// among them) and its users at localhost (the names that decode as the
// account's, sorted), then drops each database and then each user, in that
// order. The first failing statement ends the call with its error: what
// came before it is gone, what comes after it stays, and a repeat takes up
// what is left because it lists afresh. Two client runs, plus one per
// database and one per user.
DbResult<void> drop_account_databases(const DbHost& host,
                                      const core::validation::AccountName& account);

// Ends every session on the server that works in one of the account's
// databases or as one of its users (the agent's own dump or load of them
// included), but the caller's own: one listing, then one KILL HARD
// CONNECTION per session; a session that ended meanwhile is no failure.
// The number of sessions ended, or the listing's error.
DbResult<std::uint32_t> end_account_database_work(const DbHost& host,
                                                  const core::validation::AccountName& account);

}  // namespace qorin::ops::db
