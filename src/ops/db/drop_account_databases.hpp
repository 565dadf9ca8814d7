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
// are databases, waits up to kSessionsEndBudget (unless a test set another)
// until no session of the account's
// remains; then drops each database and then each user, in that order. The
// first failing statement ends the call with its error: what came before it
// is gone, what comes after it stays, and a repeat takes up what is left
// because it lists afresh. Sessions still there at the budget's end (a
// rollback going on) give SessionsRemain, nothing dropped; a DROP that
// waited past its lock bound for a session that is not the account's (an
// operator's) is its error, as any other.
enum class AccountDrop { Done, SessionsRemain };
DbResult<AccountDrop> drop_account_databases(const DbHost& host,
                                             const core::validation::AccountName& account);

namespace testing {
// Replaces kSessionsEndBudget for the whole process (tests over fake hosts,
// whose sessions never leave).
void set_sessions_end_budget(std::chrono::milliseconds budget);
}  // namespace testing

}  // namespace qorin::ops::db
