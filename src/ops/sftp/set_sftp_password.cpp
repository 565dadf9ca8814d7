/*
 * Sets a login's password through chpasswd without lifting a suspension. set_sftp_password takes
 * the account's lock, checks the login's ownership and reads its state with stored_password; an
 * open login goes to write_password, while a locked one is given an already locked field and then
 * read back. write_password and stored_password take no lock themselves, and create_sftp_user
 * calls them under its own.
 */
#include "ops/sftp/set_sftp_password.hpp"

#include "ops/accounts/account_lock.hpp"
#include "ops/logins/login_tools.hpp"
#include "ops/logins/require_account_login.hpp"
#include "ops/sftp/model/account_jail.hpp"

namespace qorin::ops::sftp {

namespace {

constexpr std::string_view kPasswordTarget = "qorin_ops::sftp::set_sftp_password";
using K = SftpError::Kind;

// NoPassword counts as locked as well, so set_sftp_password writes a locked field for such a
// login. Only finish_cut_creation gives a login in that state a usable password, by calling
// write_password directly.
bool locked(accounts::StoredPassword stored) {
  return stored == accounts::StoredPassword::NoPassword ||
         stored == accounts::StoredPassword::LockedHash;
}

}  // namespace

SftpResult<void> write_password(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                const core::validation::SftpUserName& login,
                                const core::validation::Password& password) {
  // The argument list is empty and the password goes in on stdin, which keeps it out of the
  // process list.
  auto outcome = host.run(std::string(adapter.chpasswd_binary()), {},
                          logins::chpasswd_input(login.str(), password.str()));
  if (!outcome) return core::Err{std::move(outcome).error()};
  if (outcome->exit_status != 0) return core::Err{SftpError(K::PasswordRefused)};
  return core::Unit{};
}

SftpResult<accounts::StoredPassword> stored_password(SftpHost& host,
                                                     const distro::adapter::DistroAdapter& adapter,
                                                     const core::validation::SftpUserName& login) {
  const std::string getent(adapter.getent_binary());
  auto outcome = host.run(getent, {"shadow", login.str()}, std::nullopt);
  if (!outcome) return core::Err{std::move(outcome).error()};
  // Kept apart from other failures because finish_cut_creation carries on after UserNotFound, when
  // the shadow entry was not yet written, and stops on any other error.
  if (outcome->exit_status == logins::kGetentNoSuchEntry) return core::Err{SftpError(K::UserNotFound)};
  if (outcome->exit_status != 0) {
    logins::warn_tool_failed(kPasswordTarget, getent, outcome->exit_status, outcome->stderr);
    return core::Err{SftpError::tool_failed(outcome->exit_status)};
  }
  // Output without a readable field for this login is an error, so no caller takes an unknown
  // state for open or locked.
  auto field = logins::shadow_password_field(outcome->stdout, login.str());
  if (!field) return core::Err{SftpError(K::PasswordStatusUnreadable)};
  return accounts::StoredPassword::classify(*field);
}

SftpResult<void> set_sftp_password(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                   const core::validation::AccountName& account,
                                   const core::validation::SftpUserName& login,
                                   const core::validation::Password& password) {
  auto lock = accounts::take_account_lock(account);
  if (!lock) return core::Err{SftpError(K::Busy)};
  const auto jail = model::AccountJail::for_account(account, adapter.systemd_unit_directory());
  QORIN_TRY_VOID(logins::require_account_login(host, adapter.passwd_database(), account, jail.root,
                                               login, SftpError(K::UserNotFound)));
  auto before = stored_password(host, adapter, login);
  if (!before) return core::Err{std::move(before).error()};
  if (!locked(*before)) return write_password(host, adapter, login, password);

  // A suspended login gets its new password already locked, in the one
  // write chpasswd makes: unlocked first and locked after, it would stay
  // open for good if the daemon died in between.
  const auto field = logins::locked_password_field(password.str());
  if (!field) return core::Err{SftpError(K::PasswordRefused)};
  // With --encrypted, chpasswd stores the field as given instead of hashing it, so the lock in it
  // survives the write.
  auto outcome = host.run(std::string(adapter.chpasswd_binary()), {"--encrypted"},
                          logins::chpasswd_input(login.str(), *field));
  if (!outcome) return core::Err{std::move(outcome).error()};
  if (outcome->exit_status != 0) return core::Err{SftpError(K::PasswordRefused)};
  // A lock that cannot be seen again counts as not restored: the panel must
  // not believe a suspended login is still shut out when that is unknown.
  auto after = stored_password(host, adapter, login);
  // By now chpasswd has reported success, so LockNotRestored can come back with the new password
  // already stored.
  if (!after || !locked(*after)) return core::Err{SftpError(K::LockNotRestored)};
  return core::Unit{};
}

}  // namespace qorin::ops::sftp
