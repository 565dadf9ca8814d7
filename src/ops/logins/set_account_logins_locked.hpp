// Locking or unlocking all of an account's logins at once; a lock also ends
// every process of the account's uid and every database session of its
// users or in its databases (from whatever uid it was opened, the agent's
// own dump or load included), so an open session does not outlive the lock.
#pragma once

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/db/db_host.hpp"
#include "ops/logins/logins_host.hpp"
#include "ops/logins/model/account_lock_outcome.hpp"

namespace qorin::ops::logins {

// Under the account's operation lock (held elsewhere: Busy at once, nothing
// run): the hosting-account check of end_account_sessions (nothing changed
// when it refuses), account_logins, `usermod --lock|--unlock LOGIN` for each
// login in order (the first failure ends it; those already changed stay),
// then when locking end_account_sessions, the account's database sessions
// ended through `db` (when given; a server that cannot be reached fails
// nothing: it holds no session), and one info event, and finally
// account_logins again. A lock that finds the account's lock held ends the
// account's processes and database sessions until the holder lets go.
LoginsResult<AccountLockOutcome> set_account_logins_locked(
    const LoginsHost& host, const distro::adapter::DistroAdapter& adapter,
    const core::validation::AccountName& account, bool locked, const db::DbHost* db = nullptr);

// The same without taking the lock: the caller holds it.
LoginsResult<AccountLockOutcome> set_account_logins_locked_under_lock(
    const LoginsHost& host, const distro::adapter::DistroAdapter& adapter,
    const core::validation::AccountName& account, bool locked, const db::DbHost* db = nullptr);

}  // namespace qorin::ops::logins
