// Repair of database-level grants that were written without escaping.
//
// In a database-level grant the database part is a LIKE pattern: a grant on
// alice_shop written as it stands also opens every database whose name
// differs only where it holds "_" (alicexshop). The panel writes its grants
// escaped (grant_pattern_for). The repair finds the rows the panel could
// have written unescaped, re-issues each escaped and revokes the unescaped
// one. It works on the whole server, takes no lock, and leaves every row it
// cannot classify as correct or repairable untouched, logged and reported
// with its reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/validation/name.hpp"
#include "ops/db/db_host.hpp"
#include "ops/db/model/grant_repair_report.hpp"

namespace qorin::ops::db {

// One row of mysql.db, the client's escaping undone.
struct GrantRow {
  std::string host;
  std::string pattern;
  std::string user;

  bool operator==(const GrantRow&) const = default;
};

// The row reader: "SELECT Host, Db, User FROM mysql.db", one row per line
// that is not blank, fields split at TAB untrimmed (an empty field at
// either end is kept: a role's row has an empty host, the anonymous user's
// an empty user), the first three through undo_batch_escaping, further
// fields ignored. A line with fewer than three fields is OutputUnreadable.
DbResult<std::vector<GrantRow>> grant_rows(const DbHost& host);

// The client's batch escapes undone: "\0" NUL, "\n" line feed, "\t" TAB,
// a backslash before any other character that character ("\\" one
// backslash); a backslash at the very end stays.
std::string undo_batch_escaping(std::string_view text);

// The database and user of a pattern and user name that the panel could
// have created together: the part of the pattern before its last "_" is a
// valid account name, the pattern decodes as that account's database and
// the user as that account's database user. Nothing otherwise.
std::optional<std::pair<core::validation::DatabaseName, core::validation::DbUserName>> decoded_pair(
    std::string_view pattern, std::string_view user);

// The databases of `databases` that `name` read as an unescaped pattern
// also matches: the same length, not `name` itself, and equal byte for byte
// wherever `name` holds no "_". In list order.
std::vector<std::string> also_matched_by(const std::vector<std::string>& databases,
                                         std::string_view name);

// `line` without any single quote or backquote.
std::string unquoted(std::string_view line);

// Logs the row at warn level ("grant repair refused a row it cannot
// classify: {reason}", fields grant_host, database, user) and appends it to
// the report's refused list.
void refuse(GrantRepairReport& report, const GrantRow& row, GrantRepairRefusal reason);

// Reads the rows and the server's database list, then classifies each row.
// In report-only mode only reading statements run: repairable rows are
// listed in `planned`. Otherwise each repairable row gets the escaped GRANT
// and then the REVOKE of the unescaped one, and is listed in `repaired`.
// Any DbError ends the repair with no report; rows repaired before it stay
// repaired (a GRANT whose REVOKE failed leaves both until the next run).
// Client runs: two, one SHOW GRANTS per distinct user among the repairable
// rows, and two per repaired row.
DbResult<GrantRepairReport> repair_grants(const DbHost& host, bool report_only);

}  // namespace qorin::ops::db
