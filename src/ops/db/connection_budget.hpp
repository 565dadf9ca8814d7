// How many connections of the database server an account's users may hold,
// together and each.
//
// The server counts connections per user (MAX_USER_CONNECTIONS), and an
// account makes as many users as it likes, so a per-user limit alone is no
// limit per account. Instead each account has one budget, half of the
// server's max_connections once the daemon's reserve is taken off, split
// over its users: the shares always add up to the budget, so however many
// users an account makes, its sessions leave the other half and the
// reserve to the other accounts and to the daemon. A split is redone
// whenever the account gains or loses a user, and at start for every user
// already on the server (made before there was a budget, or by hand).
//
// An honest site must not meet its share before it runs out of PHP workers:
// a user is refused to an account whose users would then each be left fewer
// than core::kMaxPoolWorkers connections (the first user is never refused).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/held_names.hpp"
#include "core/validation/name.hpp"
#include "ops/db/db_host.hpp"

namespace qorin::ops::db {

// The ordinary connections no account's budget reaches into: the daemon's
// dumps and loads take them, and its statements beside them (the server
// keeps one more, beyond max_connections, that only the daemon can use).
inline constexpr std::int64_t kDaemonReserve = 8;

// The connections all of one account's users may hold at once on a server
// of `max_connections`: half of what the reserve leaves, and at least 1.
std::int64_t account_connections(std::int64_t max_connections);

// How many users an account may have on such a server, each assured
// core::kMaxPoolWorkers connections: at least 1.
std::int64_t users_allowed(std::int64_t max_connections);

// `budget` split over `users` (sorted) users: each gets budget / users, the
// first budget % users one more, and none fewer than 1 (the server reads 0
// as no limit at all). The shares add up to the budget while there are no
// more users than connections in it.
std::map<std::string, std::int64_t> connection_shares(std::int64_t budget, const std::vector<std::string>& users);

// The server's max_connections.
DbResult<std::int64_t> server_max_connections(const DbHost& host);

// Every user at localhost with its MAX_USER_CONNECTIONS (0: none), by name.
DbResult<std::map<std::string, std::int64_t>> user_connection_limits(const DbHost& host);

// The users of `limits` that are `account`'s (by name), sorted.
std::vector<std::string> users_of(const core::validation::AccountName& account,
                                  const std::map<std::string, std::int64_t>& limits);

// One change of an account's users at a time, process-wide: a user added
// or dropped and the split that follows are one step, so that two requests
// of the account cannot both pass the user cap, nor leave a split of a
// count that no longer holds. Blocks; what it is held across is the
// daemon's own short statements.
class AccountUsersLock {
 public:
  explicit AccountUsersLock(const core::validation::AccountName& account);

 private:
  core::HeldNamesGuard guard_;
};

// With the account's AccountUsersLock held: sets each of the account's
// users whose limit differs from its share of the budget (on a server of
// `max_connections`) to that share. The first failing statement ends it.
DbResult<void> split_connections(const DbHost& host, const core::validation::AccountName& account,
                                 std::int64_t max_connections);

// What apply_connection_budgets did.
struct BudgetsApplied {
  std::int64_t max_connections = 0;
  std::uint32_t accounts_split = 0;     // accounts whose users were set anew
  std::vector<std::string> over_cap;    // accounts holding more users than users_allowed
};

// At start: every account that `is_account` accepts (by the part of a user
// name before its last "_") and whose users are not each at their share has
// them split anew, under its lock. Asks the server twice when nothing is
// to change.
DbResult<BudgetsApplied> apply_connection_budgets(
    const DbHost& host, const std::function<bool(const core::validation::AccountName&)>& is_account);

}  // namespace qorin::ops::db
