#include "ops/db/create_database.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "ops/db/grant_pattern.hpp"
#include "ops/db/list_databases.hpp"

namespace qorin::ops::db {

namespace {

constexpr std::string_view kTarget = "qorin_ops::db::create_database";

// Runs `statement`; when it fails, drops the database this call created
// before handing back the statement's error.
DbResult<void> or_drop_created(const DbHost& host, const std::string& database,
                               const std::string& statement) {
  auto done = host.execute(statement);
  if (done) return core::Unit{};
  auto dropped = host.execute(fmt::format("DROP DATABASE `{}`", database));
  if (!dropped) {
    log::warn(kTarget, "a database left by a failed creation could not be dropped",
              {{"database", database}, {"error", dropped.error().to_string()}});
  }
  return core::Err{std::move(done).error()};
}

}  // namespace

DbResult<void> create_database(const DbHost& host, const CreateDatabaseRequest& request) {
  const std::string& database = request.database.str();
  const std::string& user = request.user.str();
  if (is_server_schema(database)) return core::Err{DbError(DbError::Kind::AlreadyExists)};
  auto exists = database_exists(host, database);
  if (!exists) return core::Err{std::move(exists).error()};
  if (*exists) return core::Err{DbError(DbError::Kind::AlreadyExists)};

  auto created = host.execute(fmt::format(
      "CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", database));
  if (!created) return core::Err{std::move(created).error()};
  QORIN_TRY_VOID(or_drop_created(
      host, database,
      fmt::format("CREATE USER IF NOT EXISTS '{}'@'localhost' IDENTIFIED BY '{}'", user,
                  request.password.str())));
  QORIN_TRY_VOID(or_drop_created(
      host, database,
      fmt::format("GRANT ALL PRIVILEGES ON `{}`.* TO '{}'@'localhost'",
                  grant_pattern_for(database), user)));
  return core::Unit{};
}

}  // namespace qorin::ops::db
