#include "ops/db/set_database_password.hpp"

#include <fmt/format.h>

#include "ops/db/client_output.hpp"
#include "ops/db/server_sessions.hpp"

namespace qorin::ops::db {

DbResult<void> set_database_password(const DbHost& host, const core::validation::DbUserName& user,
                                     const core::validation::Password& password) {
  auto output = host.execute(fmt::format(
      "SELECT COUNT(*) FROM mysql.user WHERE user = '{}' AND host = 'localhost'", user.str()));
  if (!output) return core::Err{std::move(output).error()};
  auto count = read_count(*output);
  if (!count) return core::Err{std::move(count).error()};
  if (*count == 0) return core::Err{DbError(DbError::Kind::NotFound)};
  auto altered = host.execute(
      fmt::format("ALTER USER '{}'@'localhost' IDENTIFIED BY '{}'", user.str(), password.str()));
  if (!altered) {
    // The only "operation on a user failed" an ALTER of one user can raise
    // here is for a user that went away after the count.
    if (altered.error().kind() == DbError::Kind::AlreadyExists) {
      return core::Err{DbError(DbError::Kind::NotFound)};
    }
    return core::Err{std::move(altered).error()};
  }
  return core::Unit{};
}

}  // namespace qorin::ops::db
