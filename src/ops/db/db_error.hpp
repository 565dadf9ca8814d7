// The one error of the database area: nine kinds in a fixed order (the Db
// service maps each to a reply code by kind).
//
// No kind keeps what the client printed on standard error: the client echoes
// a failing statement there, passwords included. Only the server's error
// number (or the client's exit code, or a signal) travels with the error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qorin::ops::db {

class DbError {
 public:
  enum class Kind : std::uint8_t {
    AlreadyExists = 0,      // the database (or, from the server, a user) exists
    NotFound = 1,           // the database, or the database user, is missing
    ClientFailed = 2,       // number: the server's error number, or the client's exit code
    StatementRefused = 3,   // the statement never reached the client
    ClientNotStarted = 4,   // the client could not be started, fed or waited for
    ClientKilled = 5,       // number: the signal
    OutputUnreadable = 6,   // over the output limit, not UTF-8, or not what was asked for
    ConnectionRefused = 7,  // the server refused the agent (access denied)
    UsersUsedUp = 8,        // number: the users the account may have (connection_budget.hpp)
  };

  DbError(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  static DbError client_failed(std::int32_t number) { return DbError(Kind::ClientFailed, number); }
  static DbError client_killed(std::int32_t signal) { return DbError(Kind::ClientKilled, signal); }
  static DbError users_used_up(std::int32_t allowed) { return DbError(Kind::UsersUsedUp, allowed); }

  // The error of a client run that exited with the non-zero `exit_code`: the
  // number of the first standard-error line that starts (after white space)
  // with "ERROR " and one to six digits, or else the exit code, mapped:
  // 1007 and 1396 AlreadyExists; 1008 and 1049 NotFound; 1044, 1045 and
  // 1698 ConnectionRefused; any other number ClientFailed with it. A 2002
  // that names the server's own refusal ("... cannot be verified: 1040 -
  // Too many connections") is that number.
  static DbError from_client(std::int32_t exit_code, std::string_view stderr_text);

  Kind kind() const { return kind_; }
  // The number of ClientFailed, ClientKilled and UsersUsedUp; 0 for the other kinds.
  std::int32_t number() const { return number_; }

  // The display text: the reply's message.
  std::string to_string() const;

  bool operator==(const DbError&) const = default;

 private:
  DbError(Kind kind, std::int32_t number) : kind_(kind), number_(number) {}

  Kind kind_;
  std::int32_t number_ = 0;
};

}  // namespace qorin::ops::db
