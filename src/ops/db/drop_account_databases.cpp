#include "ops/db/drop_account_databases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ops/db/client_output.hpp"
#include "ops/db/list_databases.hpp"
#include "ops/db/server_sessions.hpp"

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

// Waits, up to `budget`, until no session of the account's is left on the
// server, ending again whatever the listing shows (a session a killed one's
// client opened meanwhile, or one killed while it rolls back: a second KILL
// changes nothing for it). False when sessions remain.
DbResult<bool> sessions_ended(const DbHost& host, const core::validation::AccountName& account,
                              std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    auto sessions = account_sessions(host, account);
    if (!sessions) return core::Err{std::move(sessions).error()};
    if (sessions->empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    for (const ServerSession& session : *sessions) (void)kill_session(host, session.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::atomic<std::int64_t> g_sessions_end_budget_ms{kSessionsEndBudget.count()};

}  // namespace

void testing::set_sessions_end_budget(std::chrono::milliseconds budget) {
  g_sessions_end_budget_ms = budget.count();
}

DbResult<AccountDrop> drop_account_databases(const DbHost& host,
                                             const core::validation::AccountName& account) {
  auto databases = list_databases(host, account);
  if (!databases) return core::Err{std::move(databases).error()};
  auto users = account_users(host, account);
  if (!users) return core::Err{std::move(users).error()};
  // A statement of the account's own goes on in the server after its client
  // is killed, and its locks, or a transaction left open, would hold the
  // DROP DATABASE: the users are locked out first, so that no new session
  // starts, then every session they have is ended. Each is ended by its
  // id, as a statement of its own: a KILL ... USER ends a user's sessions
  // in one statement that takes the server about half a second for each
  // one sleeping in a SELECT SLEEP, so a tenant's budget of them outran
  // the client's bound and failed the deletion.
  for (const auto& user : *users) {
    auto locked = host.execute(fmt::format("ALTER USER IF EXISTS '{}'@'localhost' ACCOUNT LOCK", user));
    if (!locked) return core::Err{std::move(locked).error()};
  }
  if (!databases->empty()) {
    // A killed session holds its locks until its rollback is done; a DROP
    // sent meanwhile would only wait for them past its own bound.
    auto ended = sessions_ended(host, account, std::chrono::milliseconds(g_sessions_end_budget_ms.load()));
    if (!ended) return core::Err{std::move(ended).error()};
    if (!*ended) return AccountDrop::SessionsRemain;
  } else if (!users->empty()) {
    auto ended = end_account_sessions(host, account);
    if (!ended) return core::Err{std::move(ended).error()};
  }
  for (const auto& database : *databases) {
    auto dropped = host.execute(drop_database_statement(database.name));
    if (!dropped) return core::Err{std::move(dropped).error()};
  }
  for (const auto& user : *users) {
    auto dropped = host.execute(fmt::format("DROP USER IF EXISTS '{}'@'localhost'", user));
    if (!dropped) return core::Err{std::move(dropped).error()};
  }
  return AccountDrop::Done;
}

}  // namespace qorin::ops::db
