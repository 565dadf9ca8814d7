/*
 * Removes an FTPS login with userdel, in two layers. delete_ftps_user takes the account's lock and
 * checks that the login belongs to the account's jail, then hands over to
 * delete_ftps_user_under_lock, which does neither and only runs the tool and maps its status. A
 * caller of the inner function must therefore hold the lock and know whose login it passes.
 */
#include "ops/ftps/delete_ftps_user.hpp"

#include "ops/accounts/account_lock.hpp"
#include "ops/ftps/model/ftps_jail.hpp"
#include "ops/logins/login_tools.hpp"
#include "ops/logins/require_account_login.hpp"

namespace qorin::ops::ftps {

namespace {
constexpr std::string_view kDeleteTarget = "qorin_ops::ftps::delete_ftps_user";
using K = FtpsError::Kind;
}  // namespace

FtpsResult<void> delete_ftps_user_under_lock(const FtpsHost& host,
                                             const distro::adapter::DistroAdapter& adapter,
                                             const core::validation::FtpsUserName& login) {
  const std::string userdel(adapter.userdel_binary());
  auto outcome = host.run(userdel, logins::userdel_arguments(login.str()));
  if (!outcome) return core::Err{std::move(outcome).error()};
  // Must precede the general non-zero test, which would log a warning and report ToolFailed for a
  // login that is merely gone.
  if (outcome->exit_status == logins::kUserdelNoSuchUser) return core::Err{FtpsError(K::LoginNotFound)};
  if (outcome->exit_status != 0) {
    logins::warn_tool_failed(kDeleteTarget, userdel, outcome->exit_status, outcome->stderr);
    return core::Err{FtpsError::tool_failed(outcome->exit_status)};
  }
  return core::Unit{};
}

FtpsResult<void> delete_ftps_user(const FtpsHost& host, const distro::adapter::DistroAdapter& adapter,
                                  const core::validation::AccountName& account,
                                  const core::validation::FtpsUserName& login) {
  // Kept in a local until the return, so the check and the userdel share one lock.
  auto lock = accounts::take_account_lock(account);
  if (!lock) return core::Err{FtpsError(K::Busy)};
  const auto jail = model::FtpsJail::for_account(account, adapter.systemd_unit_directory());
  QORIN_TRY_VOID(logins::require_account_login(host, adapter.passwd_database(), account, jail.root,
                                               login, FtpsError(K::LoginNotFound)));
  return delete_ftps_user_under_lock(host, adapter, login);
}

}  // namespace qorin::ops::ftps
