/*
 * Runs process-list queries and KILL statements through DbHost::execute and turns the client's
 * text into typed results. Both session lookups only supply a condition to sessions_where, which
 * leaves out the asking connection and passes the rows to read_sessions. end_account_sessions
 * feeds such a list to kill_session one id at a time, so an id may be stale when its KILL arrives.
 * The drop statements come from the same two functions that sessions_dropping compares with, so a
 * change to their text changes what the lookup finds.
 */
#include "ops/db/server_sessions.hpp"

#include <fmt/format.h>

#include <charconv>

#include "ops/db/client_output.hpp"

namespace qorin::ops::db {

namespace {

// The rows of a process-list query of "ID, USER, DB" (the client prints a
// missing DB as NULL). A row whose id is not a number is left out.
std::vector<ServerSession> read_sessions(std::string_view output) {
  std::vector<ServerSession> sessions;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // For a last line without a line feed, end is output.size(), so start passes the size and the
    // loop ends.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find('\t');
    const std::string_view id_text = line.substr(0, first);
    ServerSession session;
    const auto [at, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), session.id);
    // The number must fill the whole field: "12x" stops at the x and the row is dropped, as is a
    // blank line.
    if (id_text.empty() || ec != std::errc() || at != id_text.data() + id_text.size()) continue;
    if (first != std::string_view::npos) {
      const std::string_view rest = line.substr(first + 1);
      const std::size_t second = rest.find('\t');
      session.user = std::string(rest.substr(0, second));
      if (second != std::string_view::npos) {
        const std::string_view database = rest.substr(second + 1);
        if (database != "NULL") session.database = std::string(database.substr(0, database.find('\t')));
      }
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

DbResult<std::vector<ServerSession>> sessions_where(const DbHost& host, const std::string& condition) {
  // The parentheses keep an OR inside the condition below the ID test; without them the second
  // alternative could list the asking connection itself. The condition goes in as it stands, so
  // callers must build it from validated names.
  auto listed = host.execute(
      "SELECT ID, USER, DB FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND (" + condition +
      ")");
  if (!listed) return core::Err{std::move(listed).error()};
  return read_sessions(*listed);
}

}  // namespace

bool failed_with(const DbError& error, ServerError number) {
  return error.kind() == DbError::Kind::ClientFailed && error.number() == static_cast<std::int32_t>(number);
}

std::string drop_database_statement(const core::validation::DatabaseName& database) {
  return fmt::format("DROP DATABASE `{}`", database.str());
}

std::string drop_database_if_exists_statement(const core::validation::DatabaseName& database) {
  return fmt::format("DROP DATABASE IF EXISTS `{}`", database.str());
}

DbResult<std::vector<ServerSession>> account_sessions(const DbHost& host,
                                                      const core::validation::AccountName& account) {
  // An account name holds no '_' and no quote; the prefix "NAME_" is
  // matched literally.
  const std::string prefix = account.str() + "\\_%";
  // For the account alice both patterns are alice\_%, which matches alice_shop but not alicexshop.
  return sessions_where(host, fmt::format("DB LIKE '{}' OR USER LIKE '{}'", prefix, prefix));
}

DbResult<std::vector<ServerSession>> sessions_dropping(const DbHost& host,
                                                       const core::validation::DatabaseName& database) {
  // The name is letters, digits and "_": safe inside quotes and backticks.
  return sessions_where(host, fmt::format("INFO = '{}' OR INFO = '{}'", drop_database_statement(database),
                                          drop_database_if_exists_statement(database)));
}

DbResult<std::int64_t> ordinary_connections_free(const DbHost& host) {
  // Both sides are cast to signed so that the difference can go below zero: 151 allowed and 152
  // connected gives -1.
  auto answer = host.execute(
      "SELECT CAST(@@global.max_connections AS SIGNED) - CAST(VARIABLE_VALUE AS SIGNED) "
      "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'THREADS_CONNECTED'");
  if (!answer) return core::Err{std::move(answer).error()};
  std::string_view text = *answer;
  // One closing line feed is dropped, since the number must reach the end of the text.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::int64_t free = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), free);
  if (text.empty() || ec != std::errc() || at != text.data() + text.size()) {
    return core::Err{DbError(DbError::Kind::OutputUnreadable)};
  }
  return free;
}

DbResult<bool> kill_session(const DbHost& host, std::uint64_t id) {
  auto ended = host.execute(fmt::format("KILL HARD CONNECTION {}", id));
  if (ended) return true;
  // The session ended between the listing and the KILL.
  if (failed_with(ended.error(), ServerError::UnknownThread)) return false;
  return core::Err{std::move(ended).error()};
}

DbResult<std::uint32_t> end_account_sessions(const DbHost& host,
                                             const core::validation::AccountName& account) {
  auto sessions = account_sessions(host, account);
  if (!sessions) return core::Err{std::move(sessions).error()};
  std::uint32_t ended = 0;
  for (const ServerSession& session : *sessions) {
    auto killed = kill_session(host, session.id);
    // A refused KILL is passed over, so one session's error does not keep the rest from being
    // tried.
    if (killed && *killed) ++ended;
  }
  return ended;
}

}  // namespace qorin::ops::db
