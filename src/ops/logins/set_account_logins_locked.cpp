#include "ops/logins/set_account_logins_locked.hpp"

#include <string>

#include "core/log.hpp"
#include "core/process/account_work.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/db/server_sessions.hpp"
#include "ops/logins/account_logins.hpp"
#include "ops/logins/end_account_sessions.hpp"
#include "ops/logins/lock_account_logins.hpp"

namespace qorin::ops::logins {

LoginsResult<AccountLockOutcome> set_account_logins_locked(
    const LoginsHost& host, const distro::adapter::DistroAdapter& adapter,
    const core::validation::AccountName& account, bool locked, const db::DbHost* db) {
  // Locking does not queue behind the account's own work: its processes
  // (a program of a restore it stopped among them) and its database
  // sessions (a table lock a dump waits for, a load of its database) are
  // ended until the work lets go. Unlocking waits its turn.
  // The agent's own work for the account (an archive, an unpack, a walk, a
  // dump, a load) ends with them, whether or not it holds the lock.
  if (locked) (void)core::cancel_account_work(account.as_str());
  auto guard = locked ? accounts::take_account_lock_first(account, accounts::Precedence::LoginLock,
                                                          [&, disarm = true]() mutable {
                                                            (void)core::cancel_account_work(account.as_str());
                                                            // The set-id walk (the shared temporary
                                                            // trees may hold a million entries) once,
                                                            // not at every round.
                                                            (void)end_account_sessions(host, adapter, account, disarm);
                                                            disarm = false;
                                                            if (db != nullptr) (void)db::end_account_sessions(*db, account);
                                                          })
                      : accounts::take_account_lock(account);
  if (!guard) return core::Err{LoginsError::Kind::Busy};
  return set_account_logins_locked_under_lock(host, adapter, account, locked, db);
}

LoginsResult<AccountLockOutcome> set_account_logins_locked_under_lock(
    const LoginsHost& host, const distro::adapter::DistroAdapter& adapter,
    const core::validation::AccountName& account, bool locked, const db::DbHost* db) {
  // The same identity the cull checks, before anything changes: a name
  // that resolves to root or a system user must not have its logins locked
  // and then be refused half-way.
  auto uid = hosting_uid(host, adapter, account);
  if (!uid) return core::Err{std::move(uid).error()};
  auto changed = lock_account_logins(host, adapter, account, locked);
  if (!changed) return core::Err{std::move(changed).error()};

  AccountLockOutcome result;
  if (locked) {
    auto killed = end_account_sessions(host, adapter, account);
    if (!killed) return core::Err{std::move(killed).error()};
    log::info("qorin_ops::logins::set_account_logins_locked",
              "ended the suspended account's open sessions",
              {{"account", account.str()}, {"processes_signalled", std::to_string(*killed)}});
    result.processes_signalled = *killed;
    // A session of the account's database users may run from any uid (its
    // password is the account's to hand out); no session of the account's
    // outlives the lock.
    if (db != nullptr) (void)db::end_account_sessions(*db, account);
  }
  auto after = account_logins(host, adapter, account);
  if (!after) return core::Err{std::move(after).error()};
  result.logins = std::move(after).value();
  return result;
}

}  // namespace qorin::ops::logins
