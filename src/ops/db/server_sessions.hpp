// The database server's sessions as the agent sees and ends them, and the
// server's error numbers the agent decides on.
//
// Everything that lists or ends sessions (the deletion, the login lock, a
// restore ending a DROP left running by a killed daemon) goes through here,
// so that the statements are spelled once and a session is always chosen by
// what the server reports of it, never by a statement text of the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/validation/name.hpp"
#include "ops/db/db_host.hpp"

namespace qorin::ops::db {

// The MariaDB server's (and client's) error numbers that the agent tells
// apart. A DbError of kind ClientFailed carries one of them in number().
enum class ServerError : std::int32_t {
  TooManyConnections = 1040,   // the server's max_connections reached
  UnknownThread = 1094,        // KILL of a session that has ended
  LockWaitTimeout = 1205,      // a metadata or row lock waited past its bound
  Deadlock = 1213,             // chosen as a deadlock's victim
  UserLimitReached = 1226,     // a user's MAX_USER_CONNECTIONS reached
  QueryInterrupted = 1317,     // the statement was killed
  StatementTimeout = 1969,     // max_statement_time passed
  CannotConnect = 2002,        // the client found no server at the socket
  ServerGone = 2006,           // the server went away
  ConnectionLost = 2013,       // the connection was lost during the statement
  // What a dump's content earns on every try of its load.
  NetPacketTooLarge = 1153,          // a statement over max_allowed_packet
  ClientPacketTooLarge = 2020,       // the same, seen by the client
  ParseError = 1064,
  SyntaxError = 1149,
  UnknownCharacterSet = 1115,
  UnknownCollation = 1273,
  CollationCharsetMismatch = 1253,
  CantAggregateCollations = 1267,
  InvalidCharacterString = 1300,
  IncorrectStringValue = 1366,
  TooBigRowSize = 1118,
  TooLongKey = 1071,
};

// Whether `error` is the server's (or the client's) error `number`.
bool failed_with(const DbError& error, ServerError number);

// The statement that drops `database`: the one spelling, which the lookup of
// a DROP left running (sessions_dropping) relies on.
std::string drop_database_statement(const core::validation::DatabaseName& database);
// The same, for a database that may be missing.
std::string drop_database_if_exists_statement(const core::validation::DatabaseName& database);

// One session of the server's process list.
struct ServerSession {
  std::uint64_t id = 0;
  std::string user;      // its server user
  std::string database;  // its current database ("" when none)

  bool operator==(const ServerSession&) const = default;
};

// The sessions, but the caller's own, that work as one of `account`'s users
// or in one of its databases (the agent's own dump or load of them
// included), by id.
DbResult<std::vector<ServerSession>> account_sessions(const DbHost& host,
                                                      const core::validation::AccountName& account);

// The sessions, but the caller's own, that run one of the drop statements
// above for `database` (a DROP that goes on in the server after its client
// was killed).
DbResult<std::vector<ServerSession>> sessions_dropping(const DbHost& host,
                                                       const core::validation::DatabaseName& database);

// How many connections the server has free for an ordinary user, asked
// through one that the asking client itself holds: max_connections less
// the connected clients. Below zero when the asker took the one connection
// the server keeps beyond max_connections for privileged users (the agent
// is one). OutputUnreadable when the answer is not one number.
DbResult<std::int64_t> ordinary_connections_free(const DbHost& host);

// Ends session `id` (KILL HARD CONNECTION): true when it was ended, false
// when it had ended already; the server's error otherwise.
DbResult<bool> kill_session(const DbHost& host, std::uint64_t id);

// account_sessions, then kill_session for each: the number ended. A session
// that ended meanwhile or cannot be killed is no failure; the listing's
// error is.
DbResult<std::uint32_t> end_account_sessions(const DbHost& host,
                                             const core::validation::AccountName& account);

}  // namespace qorin::ops::db
