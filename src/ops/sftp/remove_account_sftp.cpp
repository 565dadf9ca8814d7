/*
 * Deletes the logins homed in the account's jail, then tears the jail down. The first failure
 * other than a missing login ends the run, so the jail is not torn down while a login could not be
 * deleted. It takes no lock; the caller must hold the account's.
 */
#include "ops/sftp/remove_account_sftp.hpp"

#include "ops/sftp/delete_sftp_user.hpp"
#include "ops/sftp/model/account_jail.hpp"
#include "ops/sftp/sftp_jail.hpp"

namespace qorin::ops::sftp {

SftpResult<void> remove_account_sftp(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                     const core::validation::AccountName& account) {
  const auto jail = model::AccountJail::for_account(account, adapter.systemd_unit_directory());
  auto logins = host.account_logins(std::string(adapter.passwd_database()), account, jail.root);
  if (!logins) return core::Err{std::move(logins).error()};
  for (const auto& login : *logins) {
    auto deleted = delete_sftp_user_under_lock(host, adapter, login);
    if (!deleted && deleted.error().kind() != SftpError::Kind::UserNotFound) {
      return core::Err{std::move(deleted).error()};
    }
  }
  return tear_down_account_jail(host, adapter, jail);
}

}  // namespace qorin::ops::sftp
