#include "agent/server/connection_budgets_at_start.hpp"

#include <fstream>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/priv/privs.hpp"
#include "ops/db/connection_budget.hpp"

namespace qorin::agent::server {

namespace {

constexpr std::string_view kBudgetsTarget = "qorin_agent::server";

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// Whether the password database holds a hosting account at all. Without
// one there are no account's users to split, and the database server is
// not asked (a host may have none yet, or run no server).
bool any_hosting_account() {
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    const auto name = core::validation::AccountName::parse(line.substr(0, line.find(':')));
    if (name && core::privs::AccountIds::resolve_hosting(*name)) return true;
  }
  return false;
}

}  // namespace

ConnectionBudgetsAtStart::ConnectionBudgetsAtStart(std::shared_ptr<const ops::db::DbHost> host,
                                                   std::chrono::milliseconds interval) {
  thread_ = std::thread([state = state_, host = std::move(host), interval] { run(state, host, interval); });
}

ConnectionBudgetsAtStart::~ConnectionBudgetsAtStart() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void ConnectionBudgetsAtStart::request_stop() {
  const std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
}

bool ConnectionBudgetsAtStart::stop_until(std::chrono::steady_clock::time_point deadline) {
  request_stop();
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_until(lock, deadline, [&] { return state_->ended; })) {
    thread_.detach();
    return false;
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

void ConnectionBudgetsAtStart::run(const std::shared_ptr<State>& state,
                                   const std::shared_ptr<const ops::db::DbHost>& host,
                                   std::chrono::milliseconds interval) {
  // Only hosting accounts' users: a user of the operator's own that happens
  // to be named like one (NAME_suffix) is not an account's.
  const auto is_account = [](const core::validation::AccountName& account) {
    return static_cast<bool>(core::privs::AccountIds::resolve_hosting(account));
  };
  bool warned = false;
  for (bool any = any_hosting_account(); any;) {
    auto applied = ops::db::apply_connection_budgets(*host, is_account);
    if (applied) {
      log::info(kBudgetsTarget, "the database connection budgets of the accounts' users are in place",
                {{"max_connections", std::to_string(applied->max_connections)},
                 {"account_connections", std::to_string(ops::db::account_connections(applied->max_connections))},
                 {"accounts_split", std::to_string(applied->accounts_split)}});
      if (!applied->over_cap.empty()) {
        log::warn(kBudgetsTarget,
                  "these accounts have more database users than their connection budget serves with a full "
                  "PHP worker budget for each; their users share the budget all the same, and new users are "
                  "refused to them",
                  {{"accounts", joined(applied->over_cap)}});
      }
      break;
    }
    // A database server that is not up yet when the agent starts is the
    // usual order of a boot, not a fault: said once, then waited for.
    if (!warned) {
      log::info(kBudgetsTarget,
                "the database connection budgets could not be applied yet; they are tried again until the "
                "database server answers",
                {{"error", applied.error().to_string()}});
      warned = true;
    }
    std::unique_lock lock(state->mutex);
    if (state->changed.wait_for(lock, interval, [&] { return state->stopping; })) break;
  }
  const std::lock_guard lock(state->mutex);
  state->ended = true;
  state->changed.notify_all();
}

}  // namespace qorin::agent::server
