#include "ops/db/create_database.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "ops/db/client_output.hpp"
#include "ops/db/connection_budget.hpp"
#include "ops/db/database_name_lock.hpp"
#include "ops/db/grant_pattern.hpp"
#include "ops/db/list_databases.hpp"
#include "ops/db/server_sessions.hpp"

namespace qorin::ops::db {

namespace {

constexpr std::string_view kTarget = "qorin_ops::db::create_database";

// The account a database or user name belongs to: what stands before its
// last "_".
std::optional<core::validation::AccountName> account_of(const std::string& name) {
  const auto cut = name.rfind('_');
  if (cut == std::string::npos) return std::nullopt;
  auto account = core::validation::AccountName::parse(name.substr(0, cut));
  if (!account) return std::nullopt;
  return std::move(account).value();
}

// The database does not exist, so every grant on its pattern was left by a
// creation or drop that was cut short; kept, it would hand the new database
// to a user whose password the new owner never chose.
DbResult<void> revoke_leftover_grants(const DbHost& host, const std::string& database,
                                      const std::string& pattern) {
  auto output = host.execute(fmt::format(
      "SELECT User FROM mysql.db WHERE Host = 'localhost' AND Db = '{}'", pattern));
  if (!output) return core::Err{std::move(output).error()};
  const auto account = account_of(database);
  if (!account) return core::Unit{};
  for (const auto& line : trimmed_lines(*output)) {
    const auto user = core::validation::DbUserName::decode(*account, line);
    if (!user) continue;
    auto revoked = host.execute(fmt::format("REVOKE ALL PRIVILEGES ON `{}`.* FROM '{}'@'localhost'",
                                            pattern, user->str()));
    if (!revoked) return core::Err{std::move(revoked).error()};
  }
  return core::Unit{};
}

// A user with a grant on another database keeps its password (the owner
// chose it for that one). A user without any is new, or a leftover of a cut
// creation or drop: it is made afresh with the request's password. A new
// user counts against the account's users; every user is then given its
// share of the account's connections, so that none is left without a limit
// (a user made before there was one, reused here, included).
DbResult<void> ensure_user(const DbHost& host, const CreateDatabaseRequest& request) {
  const auto account = account_of(request.user.str());
  if (!account) return core::Err{DbError(DbError::Kind::StatementRefused)};
  const AccountUsersLock users_held(*account);
  auto max_connections = server_max_connections(host);
  if (!max_connections) return core::Err{std::move(max_connections).error()};
  auto limits = user_connection_limits(host);
  if (!limits) return core::Err{std::move(limits).error()};
  if (!limits->contains(request.user.str())) {
    const auto users = static_cast<std::int64_t>(users_of(*account, *limits).size());
    const std::int64_t allowed = users_allowed(*max_connections);
    if (users >= allowed) return core::Err{DbError::users_used_up(static_cast<std::int32_t>(allowed))};
  }
  auto output = host.execute(fmt::format(
      "SELECT Db FROM mysql.db WHERE Host = 'localhost' AND User = '{}'", request.user.str()));
  if (!output) return core::Err{std::move(output).error()};
  if (trimmed_lines(*output).empty()) {
    // Made with the least limit there is; the split gives it its share.
    auto made = host.execute(
        fmt::format("CREATE OR REPLACE USER '{}'@'localhost' IDENTIFIED BY '{}' WITH MAX_USER_CONNECTIONS 1",
                    request.user.str(), request.password.str()));
    if (!made) return core::Err{std::move(made).error()};
  }
  return split_connections(host, *account, *max_connections);
}

}  // namespace

DbResult<void> create_database(const DbHost& host, const CreateDatabaseRequest& request) {
  return create_database(host, request, {});
}

DbResult<void> create_database(const DbHost& host, const CreateDatabaseRequest& request,
                               const RestoreOwnsDatabase& restore_owns) {
  const std::string& database = request.database.str();
  const std::string& user = request.user.str();
  if (is_server_schema(database)) return core::Err{DbError(DbError::Kind::AlreadyExists)};
  const DatabaseNameLock held(database);
  if (restore_owns && restore_owns(database)) return core::Err{DbError(DbError::Kind::AlreadyExists)};
  auto exists = database_exists(host, database);
  if (!exists) return core::Err{std::move(exists).error()};
  if (*exists) return core::Err{DbError(DbError::Kind::AlreadyExists)};

  const std::string pattern = grant_pattern_for(database);
  QORIN_TRY_VOID(revoke_leftover_grants(host, database, pattern));
  QORIN_TRY_VOID(ensure_user(host, request));
  auto granted = host.execute(
      fmt::format("GRANT ALL PRIVILEGES ON `{}`.* TO '{}'@'localhost'", pattern, user));
  if (!granted) return core::Err{std::move(granted).error()};
  auto created = host.execute(fmt::format(
      "CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", database));
  if (created) return core::Unit{};
  // A database another request made first (the server's 1007) keeps the
  // grant its own creation gave.
  if (created.error().kind() != DbError::Kind::AlreadyExists) {
    auto revoked = host.execute(
        fmt::format("REVOKE ALL PRIVILEGES ON `{}`.* FROM '{}'@'localhost'", pattern, user));
    if (!revoked) {
      log::warn(kTarget, "the grant of a failed creation could not be taken back",
                {{"database", database}, {"error", revoked.error().to_string()}});
    }
  }
  return core::Err{std::move(created).error()};
}

}  // namespace qorin::ops::db
