/*
 * Reads the server's database names with one SHOW DATABASES and answers every question from that
 * list. The existence test and the account's listing both go through server_databases, so a failed
 * statement reaches the caller as its error, not as a missing database or an empty list.
 */
#include "ops/db/list_databases.hpp"

#include <algorithm>
#include <array>

#include "ops/db/client_output.hpp"

namespace qorin::ops::db {

bool is_server_schema(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kSchemas = {
      "information_schema", "performance_schema", "mysql", "sys"};
  return std::find(kSchemas.begin(), kSchemas.end(), name) != kSchemas.end();
}

DbResult<std::vector<std::string>> server_databases(const DbHost& host) {
  auto output = host.execute("SHOW DATABASES");
  if (!output) return core::Err{std::move(output).error()};
  return trimmed_lines(*output);
}

// Compares whole names in code instead of putting the name into SQL, so "_" in it is no wildcard
// and the name needs no quoting.
DbResult<bool> database_exists(const DbHost& host, std::string_view name) {
  auto names = server_databases(host);
  if (!names) return core::Err{std::move(names).error()};
  return std::find(names->begin(), names->end(), name) != names->end();
}

DbResult<std::vector<DatabaseSummary>> list_databases(const DbHost& host,
                                                      const core::validation::AccountName& account) {
  auto names = server_databases(host);
  if (!names) return core::Err{std::move(names).error()};
  std::vector<DatabaseSummary> databases;
  for (const auto& name : *names) {
    if (is_server_schema(name)) continue;
    if (auto decoded = core::validation::DatabaseName::decode(account, name)) {
      databases.push_back(DatabaseSummary{std::move(*decoded)});
    }
  }
  std::stable_sort(databases.begin(), databases.end(),
                   [](const DatabaseSummary& a, const DatabaseSummary& b) {
                     // Byte order, so capitals sort before small letters.
                     return a.name.str() < b.name.str();
                   });
  return databases;
}

}  // namespace qorin::ops::db
