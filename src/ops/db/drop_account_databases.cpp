#include "ops/db/drop_account_databases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ops/db/client_output.hpp"
#include "ops/db/list_databases.hpp"

namespace qorin::ops::db {

namespace {

DbResult<std::vector<std::string>> account_users(const DbHost& host,
                                                 const core::validation::AccountName& account) {
  auto output = host.execute("SELECT User FROM mysql.user WHERE Host = 'localhost'");
  if (!output) return core::Err{std::move(output).error()};
  std::vector<std::string> users;
  for (const auto& line : trimmed_lines(*output)) {
    if (auto user = core::validation::DbUserName::decode(account, line)) users.push_back(user->str());
  }
  std::sort(users.begin(), users.end());
  return users;
}

}  // namespace

DbResult<void> drop_account_databases(const DbHost& host,
                                      const core::validation::AccountName& account) {
  auto databases = list_databases(host, account);
  if (!databases) return core::Err{std::move(databases).error()};
  auto users = account_users(host, account);
  if (!users) return core::Err{std::move(users).error()};
  // A statement of the account's own goes on in the server after its client
  // is killed, and its locks, or a transaction left open, would hold the
  // DROP DATABASE: the users are locked out first, so that no new session
  // starts, then every session they have is ended.
  for (const auto& user : *users) {
    auto locked = host.execute(fmt::format("ALTER USER IF EXISTS '{}'@'localhost' ACCOUNT LOCK", user));
    if (!locked) return core::Err{std::move(locked).error()};
  }
  for (const auto& user : *users) {
    auto ended = host.execute(fmt::format("KILL HARD CONNECTION USER '{}'@'localhost'", user));
    if (!ended) return core::Err{std::move(ended).error()};
  }
  for (const auto& database : *databases) {
    auto dropped = host.execute(fmt::format("DROP DATABASE `{}`", database.name.str()));
    if (!dropped) return core::Err{std::move(dropped).error()};
  }
  for (const auto& user : *users) {
    auto dropped = host.execute(fmt::format("DROP USER IF EXISTS '{}'@'localhost'", user));
    if (!dropped) return core::Err{std::move(dropped).error()};
  }
  return core::Unit{};
}

DbResult<std::uint32_t> end_account_database_work(const DbHost& host,
                                                  const core::validation::AccountName& account) {
  // An account name holds no '_' and no quote; the prefix "NAME_" is matched
  // literally.
  const std::string prefix = account.str() + "\\_%";
  auto listed = host.execute(fmt::format(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND (DB LIKE '{}' OR "
      "USER LIKE '{}')",
      prefix, prefix));
  if (!listed) return core::Err{std::move(listed).error()};
  std::uint32_t ended = 0;
  for (const auto& line : trimmed_lines(*listed)) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    if (host.execute("KILL HARD CONNECTION " + std::string(line))) ++ended;
  }
  return ended;
}

}  // namespace qorin::ops::db
