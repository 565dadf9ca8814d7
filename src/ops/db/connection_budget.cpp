/*
 * Works out each database user's connection limit from the server's max_connections and writes the
 * limits that differ. Pure arithmetic gives the budget, the user cap and the shares; two queries
 * supply max_connections and the present limits. split_connections joins them for one account and
 * relies on its caller to hold that account's AccountUsersLock, while apply_connection_budgets
 * runs over all accepted accounts and takes the lock itself.
 */
#include "ops/db/connection_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/pool_workers.hpp"
#include "ops/db/client_output.hpp"

namespace qorin::ops::db {

namespace {

core::HeldNames& held_accounts() {
  static core::HeldNames* held = new core::HeldNames;  // never destroyed: used until exit
  return *held;
}

// The whole text must be one number: "12x" and an empty text give nothing. A minus sign is read, a
// leading "+" or space is not.
std::optional<std::int64_t> read_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return value;
}

// The account a user name is named for: what stands before its last "_".
std::optional<core::validation::AccountName> account_named_in(const std::string& user) {
  // The last "_" is the cut, so "a_b_c" is tried as account "a_b".
  const auto cut = user.rfind('_');
  if (cut == std::string::npos) return std::nullopt;
  auto account = core::validation::AccountName::parse(user.substr(0, cut));
  if (!account) return std::nullopt;
  if (!core::validation::DbUserName::decode(*account, user)) return std::nullopt;
  return std::move(account).value();
}

}  // namespace

// With max_connections 151 this is (151 - 8) / 2 = 71, rounded down. With 5 the division gives -1,
// which is raised to 1.
std::int64_t account_connections(std::int64_t max_connections) {
  return std::max<std::int64_t>(1, (max_connections - kDaemonReserve) / 2);
}

std::int64_t users_allowed(std::int64_t max_connections) {
  return std::max<std::int64_t>(1, account_connections(max_connections) / core::kMaxPoolWorkers);
}

// A budget of 10 over three users gives 4, 3 and 3. A budget of 2 over three gives 1, 1 and 1,
// since the last share of 0 is raised, and the sum then exceeds the budget.
std::map<std::string, std::int64_t> connection_shares(std::int64_t budget, const std::vector<std::string>& users) {
  std::map<std::string, std::int64_t> shares;
  if (users.empty()) return shares;
  const auto count = static_cast<std::int64_t>(users.size());
  std::int64_t index = 0;
  for (const auto& user : users) {
    shares[user] = std::max<std::int64_t>(1, budget / count + (index++ < budget % count ? 1 : 0));
  }
  return shares;
}

DbResult<std::int64_t> server_max_connections(const DbHost& host) {
  auto answer = host.execute("SELECT @@global.max_connections");
  if (!answer) return core::Err{std::move(answer).error()};
  const auto lines = trimmed_lines(*answer);
  auto value = lines.size() == 1 ? read_number(lines.front()) : std::nullopt;
  // A max_connections below 1 counts as unreadable, as does an answer of more or fewer lines than
  // one.
  if (!value || *value < 1) return core::Err{DbError(DbError::Kind::OutputUnreadable)};
  return *value;
}

DbResult<std::map<std::string, std::int64_t>> user_connection_limits(const DbHost& host) {
  auto answer = host.execute("SELECT User, max_user_connections FROM mysql.user WHERE Host = 'localhost'");
  if (!answer) return core::Err{std::move(answer).error()};
  std::map<std::string, std::int64_t> limits;
  for (const auto& line : trimmed_lines(*answer)) {
    // The client's batch output parts the two columns with a tab; one line without it fails the
    // whole read rather than dropping a user.
    const auto tab = line.find('\t');
    if (tab == std::string::npos) return core::Err{DbError(DbError::Kind::OutputUnreadable)};
    auto limit = read_number(std::string_view(line).substr(tab + 1));
    if (!limit) return core::Err{DbError(DbError::Kind::OutputUnreadable)};
    limits[line.substr(0, tab)] = *limit;
  }
  return limits;
}

std::vector<std::string> users_of(const core::validation::AccountName& account,
                                  const std::map<std::string, std::int64_t>& limits) {
  std::vector<std::string> users;
  for (const auto& [user, limit] : limits) {
    if (core::validation::DbUserName::decode(account, user)) users.push_back(user);
  }
  return users;  // a map's order: sorted
}

AccountUsersLock::AccountUsersLock(const core::validation::AccountName& account)
    : guard_(held_accounts(), {account.str()}) {}

DbResult<void> split_connections(const DbHost& host, const core::validation::AccountName& account,
                                 std::int64_t max_connections) {
  // Read anew here, under the caller's lock, so that the shares count the users there are now and
  // not those of an earlier read.
  auto limits = user_connection_limits(host);
  if (!limits) return core::Err{std::move(limits).error()};
  const auto shares = connection_shares(account_connections(max_connections), users_of(account, *limits));
  for (const auto& [user, share] : shares) {
    // The lookup cannot miss, because the shares' users were themselves taken from these limits.
    // Skipping equal values makes a repeat after a failure send only what is still to be set.
    if (limits->at(user) == share) continue;
    // IF EXISTS keeps a user dropped since the read from failing the split.
    auto altered =
        host.execute(fmt::format("ALTER USER IF EXISTS '{}'@'localhost' WITH MAX_USER_CONNECTIONS {}", user, share));
    if (!altered) return core::Err{std::move(altered).error()};
  }
  return core::Unit{};
}

DbResult<BudgetsApplied> apply_connection_budgets(
    const DbHost& host, const std::function<bool(const core::validation::AccountName&)>& is_account) {
  auto max_connections = server_max_connections(host);
  if (!max_connections) return core::Err{std::move(max_connections).error()};
  BudgetsApplied applied;
  applied.max_connections = *max_connections;
  auto limits = user_connection_limits(host);
  if (!limits) return core::Err{std::move(limits).error()};
  // A set, so that an account with several users is handled once.
  std::set<std::string> accounts;
  for (const auto& [user, limit] : *limits) {
    if (auto account = account_named_in(user); account && is_account(*account)) accounts.insert(account->str());
  }
  const std::int64_t budget = account_connections(*max_connections);
  for (const std::string& name : accounts) {
    auto account = core::validation::AccountName::parse(name).value();
    const auto users = users_of(account, *limits);
    // Only reported: an account over the cap keeps its users and is still split.
    if (static_cast<std::int64_t>(users.size()) > users_allowed(*max_connections)) applied.over_cap.push_back(name);
    const auto shares = connection_shares(budget, users);
    // Judged without the lock from the limits read at the start, so this only decides whether a
    // split is worth trying; split_connections reads again once the lock is held.
    const bool settled = std::all_of(shares.begin(), shares.end(),
                                     [&](const auto& share) { return limits->at(share.first) == share.second; });
    if (settled) continue;
    const AccountUsersLock held(account);
    // A failure ends the run: accounts already split stay so, later ones are left untouched.
    QORIN_TRY_VOID(split_connections(host, account, *max_connections));
    ++applied.accounts_split;
  }
  return applied;
}

}  // namespace qorin::ops::db
