// The whole deletion, in its fixed order: the account's processes, its
// logins locked, its processes again, databases, SFTP and FTPS logins, crontab (under the cron lock),
// PHP-FPM pools, crontab again, then the user with its home. Nothing is rolled
// back; a repeat runs every step again, and each step finds what an earlier
// attempt already removed gone.
#include "ops/accounts/account_lock.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/cron/cron_lock.hpp"
#include "ops/db/drop_account_databases.hpp"
#include "ops/ftps/remove_account_ftps.hpp"
#include "ops/logins/lock_account_logins.hpp"
#include "ops/php/remove_account_pools.hpp"
#include "ops/sftp/remove_account_sftp.hpp"

namespace qorin::ops::accounts {

AccountResult<std::uint64_t> AccountOperations::delete_account(
    const core::validation::AccountName& account, php::PhpHost& php_host,
    const db::DbHost& db_host, sftp::SftpHost& sftp_host, const ftps::FtpsHost& ftps_host,
    const logins::LoginsHost& logins_host) const {
  auto guard = take_account_lock(account);
  if (!guard) return core::Err{AccountError::busy(account.str())};
  // Deleting root's or a system user's "account" would remove a home
  // outside /home or kill a daemon: only hosting accounts are deleted.
  auto checked = hosting_account_ids(account);
  if (!checked) return core::Err{std::move(checked).error()};
  // A tenant's fork chains slow every step down while they run: they end
  // first. Then no login may start a new session (one would change into its
  // jail's home and keep the mount busy), and what started between the two
  // ends too. Before anything is removed: an account whose processes cannot
  // be ended could not be deleted, and keeps its databases.
  QORIN_TRY_VOID(kill_account_processes(*checked));
  if (auto locked = logins::lock_account_logins(logins_host, *adapter_, account); !locked) {
    return core::Err{AccountError::sftp_logins(locked.error().to_string())};
  }
  QORIN_TRY_VOID(kill_account_processes(*checked));
  const std::uint64_t size = host_->directory_size(home_path(account));

  if (auto dropped = db::drop_account_databases(db_host, account); !dropped) {
    return core::Err{AccountError::databases(dropped.error().to_string())};
  }
  if (auto removed = sftp::remove_account_sftp(sftp_host, *adapter_, account); !removed) {
    return core::Err{AccountError::sftp_logins(removed.error().to_string())};
  }
  if (auto removed = ftps::remove_account_ftps(ftps_host, *adapter_, account); !removed) {
    return core::Err{AccountError::ftps_logins(removed.error().message())};
  }
  {
    // A cron change of the account may be rewriting the crontab right now.
    const auto cron_guard = cron::cron_lock(account);
    QORIN_TRY_VOID(remove_crontab(account));
  }
  if (auto removed = php::remove_account_pools(*adapter_, php_host, account); !removed) {
    return core::Err{AccountError::php_pools(removed.error().message())};
  }
  // A cron change that waited for the lock above may have written a new
  // crontab since.
  QORIN_TRY_VOID(remove_crontab(account));
  auto ids = hosting_account_ids(account);
  if (!ids) return core::Err{std::move(ids).error()};
  QORIN_TRY_VOID(kill_and_remove_user(account, *ids));
  return size;
}

}  // namespace qorin::ops::accounts
