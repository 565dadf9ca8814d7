/*
 * Finds database-level grants whose pattern has an unescaped "_" and replaces each with the
 * escaped form. repair_grants reads the grant rows and the server's databases once, then settles
 * the rows one by one: a candidate must decode as a database and user of one account and show
 * exactly the expected grant, or it is refused. Rows that are no candidates go to classify_other.
 * The first failing statement ends the run without a report, but grants already replaced stay so,
 * and a repeat counts them as correct.
 */
#include "ops/db/repair_grants.hpp"

#include <fmt/format.h>

#include <map>

#include "core/log.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"
#include "ops/db/grant_pattern.hpp"
#include "ops/db/list_databases.hpp"

namespace qorin::ops::db {

namespace {

constexpr std::string_view kRepairTarget = "qorin_ops::db::repair_grants";

bool holds(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// The TAB-separated fields of a line, empty ones included.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      // The rest after the last TAB is a field too, so an empty line gives one empty field. The
      // views point into the caller's line and must not outlive it.
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

using GrantCache = std::map<std::string, std::vector<std::string>>;

// The user's grant lines at localhost, asked once per run.
DbResult<const std::vector<std::string>*> grants_of(const DbHost& host, GrantCache& cache,
                                                    const std::string& user) {
  if (auto found = cache.find(user); found != cache.end()) return &found->second;
  // The name comes from a decoded DbUserName, so it can stand between the quotes as it is.
  auto output = host.execute(fmt::format("SHOW GRANTS FOR '{}'@'localhost'", user));
  if (!output) return core::Err{std::move(output).error()};
  std::vector<std::string> lines;
  for (std::string_view line : core::text::lines(*output)) {
    lines.push_back(undo_batch_escaping(line));
  }
  // A std::map keeps its elements in place when others are added, so this pointer stays good for
  // as long as the cache lives.
  return &cache.emplace(user, std::move(lines)).first->second;
}

// What a row that is neither a repair candidate nor correct earns; nothing
// when it is already correct.
std::optional<GrantRepairRefusal> classify_other(const GrantRow& row) {
  // With no "_" there is nothing to escape, so the row counts as correct whatever its host.
  if (!holds(row.pattern, '_')) return std::nullopt;
  if (row.host != "localhost") return GrantRepairRefusal::NotLocalhost;
  if (!holds(row.pattern, '\\')) return GrantRepairRefusal::NotAPair;
  const std::string unescaped = unescaped_grant_pattern(row.pattern);
  // Unescaping and escaping again must give back the stored text. A half-escaped a\_b_c comes back
  // as a\_b\_c and is refused.
  if (holds(unescaped, '\\') || grant_pattern_for(unescaped) != row.pattern) {
    return GrantRepairRefusal::ForeignEscaping;
  }
  if (decoded_pair(unescaped, row.user)) return std::nullopt;
  return GrantRepairRefusal::NotAPair;
}

}  // namespace

std::string undo_batch_escaping(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    // Taking both characters at once keeps an escaped backslash from joining what follows: two
    // backslashes and an "n" give a backslash and "n", not a newline.
    const char next = text[++i];
    switch (next) {
      case '0':
        out.push_back('\0');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:
        out.push_back(next);
    }
  }
  return out;
}

DbResult<std::vector<GrantRow>> grant_rows(const DbHost& host) {
  auto output = host.execute("SELECT Host, Db, User FROM mysql.db");
  if (!output) return core::Err{std::move(output).error()};
  std::vector<GrantRow> rows;
  for (std::string_view line : core::text::lines(*output)) {
    if (core::text::trim(line).empty()) continue;
    // Split before unescaping: a TAB inside a value is still written as "\t" here and cannot be
    // taken for a separator.
    const auto fields = fields_of(line);
    if (fields.size() < 3) return core::Err{DbError(DbError::Kind::OutputUnreadable)};
    rows.push_back(GrantRow{undo_batch_escaping(fields[0]), undo_batch_escaping(fields[1]),
                            undo_batch_escaping(fields[2])});
  }
  return rows;
}

// Expects the unescaped name. For alice_shop the account is alice, and the user must decode under
// that same account; the two suffixes are not compared.
std::optional<std::pair<core::validation::DatabaseName, core::validation::DbUserName>> decoded_pair(
    std::string_view pattern, std::string_view user) {
  const std::size_t last = pattern.rfind('_');
  if (last == std::string_view::npos) return std::nullopt;
  auto account = core::validation::AccountName::parse(pattern.substr(0, last));
  if (!account) return std::nullopt;
  auto database = core::validation::DatabaseName::decode(*account, pattern);
  if (!database) return std::nullopt;
  auto db_user = core::validation::DbUserName::decode(*account, user);
  if (!db_user) return std::nullopt;
  return std::make_pair(std::move(*database), std::move(*db_user));
}

std::vector<std::string> also_matched_by(const std::vector<std::string>& databases,
                                         std::string_view name) {
  std::vector<std::string> matched;
  for (const auto& candidate : databases) {
    // Each "_" stands for exactly one character, so only names of equal length can match:
    // alice_shop reaches alicexshop but not aliceshop.
    if (candidate.size() != name.size() || candidate == name) continue;
    bool matches = true;
    for (std::size_t i = 0; i < name.size() && matches; ++i) {
      matches = name[i] == '_' || name[i] == candidate[i];
    }
    if (matches) matched.push_back(candidate);
  }
  return matched;
}

// Drops both kinds of quote, so the comparison with the expected grant does not depend on which
// one the server prints around names.
std::string unquoted(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c != '\'' && c != '`') out.push_back(c);
  }
  return out;
}

void refuse(GrantRepairReport& report, const GrantRow& row, GrantRepairRefusal reason) {
  log::warn(kRepairTarget,
            fmt::format("grant repair refused a row it cannot classify: {}", to_string(reason)),
            {{"grant_host", row.host}, {"database", row.pattern}, {"user", row.user}});
  report.refused.push_back(RefusedGrant{row.host, row.pattern, row.user, reason});
}

DbResult<GrantRepairReport> repair_grants(const DbHost& host, bool report_only) {
  auto rows = grant_rows(host);
  if (!rows) return core::Err{std::move(rows).error()};
  auto databases = server_databases(host);
  if (!databases) return core::Err{std::move(databases).error()};

  GrantRepairReport report;
  report.rows_examined = rows->size();
  GrantCache cache;
  for (const auto& row : *rows) {
    std::optional<std::pair<core::validation::DatabaseName, core::validation::DbUserName>> pair;
    // Only an unescaped pattern at localhost can be a candidate; pair stays empty for the rest.
    if (row.host == "localhost" && !holds(row.pattern, '\\') && holds(row.pattern, '_')) {
      pair = decoded_pair(row.pattern, row.user);
    }
    if (!pair) {
      if (auto reason = classify_other(row)) {
        refuse(report, row, *reason);
      } else {
        ++report.already_correct;
      }
      continue;
    }

    const std::string& database = pair->first.str();
    const std::string& user = pair->second.str();
    auto grants = grants_of(host, cache, user);
    if (!grants) return core::Err{std::move(grants).error()};
    const std::string expected =
        fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {}@localhost", database, user);
    bool settled = false;
    for (const auto& line : **grants) {
      // The whole line must be equal, so a shorter privilege list or a trailing WITH GRANT OPTION
      // leaves the row unsettled and refused.
      if (unquoted(core::text::trim(line)) == expected) {
        settled = true;
        break;
      }
    }
    if (!settled) {
      refuse(report, row, GrantRepairRefusal::NotExactlyAllPrivileges);
      continue;
    }

    RepairedGrant grant{database, user, also_matched_by(*databases, database)};
    // Up to here only reading statements have run, so report-only mode changes nothing on the
    // server.
    if (report_only) {
      report.planned.push_back(std::move(grant));
      continue;
    }
    // The escaped grant comes before the revoke, so the user keeps access to the database
    // throughout. If the revoke fails, the old row is still there and a repeat picks it up again.
    auto granted = host.execute(fmt::format("GRANT ALL PRIVILEGES ON `{}`.* TO '{}'@'localhost'",
                                            grant_pattern_for(database), user));
    if (!granted) return core::Err{std::move(granted).error()};
    auto revoked = host.execute(
        fmt::format("REVOKE ALL PRIVILEGES ON `{}`.* FROM '{}'@'localhost'", database, user));
    if (!revoked) return core::Err{std::move(revoked).error()};
    report.repaired.push_back(std::move(grant));
  }
  return report;
}

}  // namespace qorin::ops::db
