// How a failed client run becomes a DbError, and the texts a client reads.
#include <gtest/gtest.h>

#include "ops/db/db_error.hpp"

namespace qorin::ops::db {
namespace {

using K = DbError::Kind;

// `expected` comes from the ERROR number when `stderr_text` has a usable one; otherwise from
// `exit_code`, so a row without such a number must end up as `client_failed(exit_code)`. A bare
// Kind in that column converts to a DbError.
struct ClientCase {
  const char* name;
  int exit_code;
  std::string stderr_text;
  DbError expected;
};

TEST(DbError, FromClient) {
  // The statement as the client echoes it ahead of the error, so the ERROR line is not the first
  // one and the search has to go on past other text.
  const std::string echo = "--------------\nCREATE DATABASE `a_b`\n--------------\n\n";
  // The rows pin how the number is found: blanks may come before ERROR, other text may not, and an
  // ERROR line without a number is passed over in favour of a later one. Digits stop at six, so
  // 12345678 reads as 123456. Known numbers become a Kind (1049 is NotFound, 1045 is
  // ConnectionRefused); 2013 has none and is kept as `client_failed(2013)`.
  const std::vector<ClientCase> cases = {
      {"no such database", 1, "ERROR 1049 (42000): Unknown database 'x'\n", K::NotFound},
      {"cannot drop a missing one", 1, "ERROR 1008 (HY000) at line 1: Can't drop\n", K::NotFound},
      {"exists, after the echoed statement", 1,
       echo + "ERROR 1007 (HY000) at line 1: Can't create database 'a_b'; database exists\n",
       K::AlreadyExists},
      {"operation on a user failed", 1, "ERROR 1396 (HY000): Operation ALTER USER failed\n",
       K::AlreadyExists},
      {"access denied, indented", 1, "  \t ERROR 1698 (28000): Access denied\n",
       K::ConnectionRefused},
      {"access denied, Unicode blank first", 1, "\xC2\xA0" "ERROR 1045 (28000): denied\n",
       K::ConnectionRefused},
      {"access denied to a database", 1, "ERROR 1044 (42000): denied\r\n", K::ConnectionRefused},
      {"server gone", 1, "ERROR 2002 (HY000): Can't connect\n", DbError::client_failed(2002)},
      {"no ERROR line: the exit code", 1, "mysql: unknown option\n", DbError::client_failed(1)},
      {"empty standard error", 7, "", DbError::client_failed(7)},
      {"letters first, then a number", 1, "ERROR foo\nERROR 1007 (HY000): exists\n",
       K::AlreadyExists},
      {"lower case is not the mark", 1, "error 1049\n", DbError::client_failed(1)},
      {"no blank after ERROR", 1, "ERROR1049\n", DbError::client_failed(1)},
      {"mark not at the start", 1, "x ERROR 1049\n", DbError::client_failed(1)},
      {"at most six digits", 1, "ERROR 12345678\n", DbError::client_failed(123456)},
      {"the first number wins", 1, "ERROR 2013 (HY000): lost\nERROR 1007\n",
       DbError::client_failed(2013)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DbError::from_client(c.exit_code, c.stderr_text), c.expected) << c.name;
  }
}

// The texts are compared whole, because a client reads them as they stand. For `users_used_up(2)`
// the 2 is the argument, while the 32 is part of what DbError itself supplies.
TEST(DbError, Texts) {
  const std::vector<std::pair<DbError, std::string>> cases = {
      {K::AlreadyExists, "the database already exists"},
      {K::NotFound, "the database was not found"},
      {DbError::client_failed(2002), "the database client failed with error 2002"},
      {K::StatementRefused, "the database client was never asked: the statement was refused"},
      {K::ClientNotStarted, "the database client could not be started"},
      {DbError::client_killed(9), "the database client was killed by signal 9"},
      {K::OutputUnreadable, "the database client's output could not be read"},
      {K::ConnectionRefused, "the database server refused the agent's connection"},
      {DbError::users_used_up(2),
       "the account already has 2 database users, as many as its share of the database server's connections "
       "serves with 32 for each; give the database one of its existing users"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace qorin::ops::db
