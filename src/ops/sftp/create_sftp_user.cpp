#include "ops/sftp/create_sftp_user.hpp"

#include "ops/accounts/account_lock.hpp"
#include "ops/logins/login_tools.hpp"
#include "ops/logins/require_account_login.hpp"
#include "ops/sftp/set_sftp_password.hpp"
#include "ops/sftp/sftp_jail.hpp"

namespace qorin::ops::sftp {

namespace {
constexpr std::string_view kCreateTarget = "qorin_ops::sftp::create_sftp_user";
using K = SftpError::Kind;
// A creation cut inside useradd or between useradd and its password left
// the account's login with none: useradd's "!", which no suspension of a
// login with a password ever writes, or no shadow entry at all when the cut
// came right after the password file. Its repeat finishes it: the shadow
// entry, the sftp group's membership (useradd commits the group files
// last, and the login service admits only members) and the password,
// instead of answering that the login exists; any other login of the name
// does exist.
SftpResult<void> finish_cut_creation(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                 const model::SftpUserRequest& request, const std::string& jail_root) {
  QORIN_TRY_VOID(logins::require_account_login(host, adapter.passwd_database(), request.account, jail_root,
                                               request.username, SftpError(K::UserExists)));
  auto stored = stored_password(host, adapter, request.username);
  if (!stored && stored.error().kind() != K::UserNotFound) return core::Err{std::move(stored).error()};
  if (stored && *stored != accounts::StoredPassword::NoPassword) return core::Err{SftpError(K::UserExists)};
  const std::string usermod(adapter.usermod_binary());
  auto healed = host.run(usermod, logins::finish_login_arguments(adapter.sftp_group(), request.username.str()),
                         std::nullopt);
  if (!healed) return core::Err{std::move(healed).error()};
  if (healed->exit_status != 0) {
    logins::warn_tool_failed(kCreateTarget, usermod, healed->exit_status, healed->stderr);
    return core::Err{SftpError::tool_failed(healed->exit_status)};
  }
  return write_password(host, adapter, request.username, request.password);
}

}  // namespace

SftpResult<void> create_sftp_user(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                  const model::SftpUserRequest& request) {
  auto lock = accounts::take_account_lock(request.account);
  if (!lock) return core::Err{SftpError(K::Busy)};

  auto ids = host.account_ownership(request.account);
  if (!ids) return core::Err{std::move(ids).error()};
  const auto jail = model::AccountJail::for_account(request.account, adapter.systemd_unit_directory());
  QORIN_TRY_VOID(prepare_account_jail(host, adapter, jail));
  // The jail took a while; a login must never get the ids of an account
  // that was deleted and re-created (or renumbered) meanwhile.
  auto again = host.account_ownership(request.account);
  if (!again) return core::Err{std::move(again).error()};
  if (*again != *ids) return core::Err{SftpError(K::IdentityChanged)};

  const std::string useradd(adapter.useradd_binary());
  auto added = host.run(useradd,
                        logins::useradd_arguments(jail.root, adapter.nologin_shell(),
                                                  adapter.sftp_group(), ids->uid, ids->gid,
                                                  request.username.str()),
                        std::nullopt);
  if (!added) return core::Err{std::move(added).error()};
  if (added->exit_status == logins::kUseraddNameInUse) {
    return finish_cut_creation(host, adapter, request, jail.root);
  }
  if (added->exit_status != 0) {
    logins::warn_tool_failed(kCreateTarget, useradd, added->exit_status, added->stderr);
    return core::Err{SftpError::tool_failed(added->exit_status)};
  }
  return write_password(host, adapter, request.username, request.password);
}

}  // namespace qorin::ops::sftp
