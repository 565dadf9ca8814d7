/*
 * Removes one SFTP login with userdel, in two layers. delete_sftp_user takes the account's lock,
 * checks that the login belongs to the account's jail and hands over to
 * delete_sftp_user_under_lock, which runs the tool and turns its exit status into an error. The
 * inner function neither locks nor checks ownership, so a caller that uses it directly must have
 * settled both.
 */
#include "ops/sftp/delete_sftp_user.hpp"

#include "ops/accounts/account_lock.hpp"
#include "ops/logins/login_tools.hpp"
#include "ops/logins/require_account_login.hpp"
#include "ops/sftp/model/account_jail.hpp"

namespace qorin::ops::sftp {

namespace {
constexpr std::string_view kDeleteTarget = "qorin_ops::sftp::delete_sftp_user";
using K = SftpError::Kind;
}  // namespace

SftpResult<void> delete_sftp_user_under_lock(SftpHost& host,
                                             const distro::adapter::DistroAdapter& adapter,
                                             const core::validation::SftpUserName& login) {
  const std::string userdel(adapter.userdel_binary());
  auto outcome = host.run(userdel, logins::userdel_arguments(login.str()), std::nullopt);
  if (!outcome) return core::Err{std::move(outcome).error()};
  // Tested before the general non-zero case, so that a login already gone stays distinguishable:
  // remove_account_sftp passes over UserNotFound but stops on ToolFailed.
  if (outcome->exit_status == logins::kUserdelNoSuchUser) return core::Err{SftpError(K::UserNotFound)};
  if (outcome->exit_status != 0) {
    logins::warn_tool_failed(kDeleteTarget, userdel, outcome->exit_status, outcome->stderr);
    return core::Err{SftpError::tool_failed(outcome->exit_status)};
  }
  return core::Unit{};
}

SftpResult<void> delete_sftp_user(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                  const core::validation::AccountName& account,
                                  const core::validation::SftpUserName& login) {
  auto lock = accounts::take_account_lock(account);
  if (!lock) return core::Err{SftpError(K::Busy)};
  const auto jail = model::AccountJail::for_account(account, adapter.systemd_unit_directory());
  QORIN_TRY_VOID(logins::require_account_login(host, adapter.passwd_database(), account, jail.root,
                                               login, SftpError(K::UserNotFound)));
  return delete_sftp_user_under_lock(host, adapter, login);
}

}  // namespace qorin::ops::sftp
