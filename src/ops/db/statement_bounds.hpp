// How long any statement the agent sends to the database server may wait and
// run.
//
// An account's owner holds locks in the server from its own client (LOCK
// TABLES, an open transaction) and runs statements that go on after their
// client is gone; the server's own defaults let a statement of the agent
// wait a day for them, with the account's lock held all that while. Every
// session the agent opens therefore waits at most kLockWaitSeconds for a
// metadata or row lock and runs each statement at most a statement time
// (the server ends it, whatever becomes of the client), and the client
// program itself is ended a little after that.
#pragma once

#include <chrono>
#include <string>

namespace qorin::ops::db {

inline constexpr int kLockWaitSeconds = 10;
// A statement of the agent's own (grants, users, a DROP DATABASE).
inline constexpr int kShortStatementSeconds = 60;
// One statement of a dump or of its load: a table's rows are read or
// written by one statement, so this is the time the largest table may take.
inline constexpr int kDataStatementSeconds = 900;
// How long the client of one short statement may run: its statement's
// limit, the lock wait and the connection.
inline constexpr std::chrono::seconds kShortClientLimit{kShortStatementSeconds + kLockWaitSeconds + 20};

// The client option that bounds the session's waits and each statement.
inline std::string bounded_session_option(int statement_seconds) {
  return "--init-command=SET SESSION lock_wait_timeout=" + std::to_string(kLockWaitSeconds) +
         ", innodb_lock_wait_timeout=" + std::to_string(kLockWaitSeconds) +
         ", max_statement_time=" + std::to_string(statement_seconds);
}

}  // namespace qorin::ops::db
