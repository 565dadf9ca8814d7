#include "ops/sftp/create_sftp_user.hpp"

#include "ops/accounts/account_lock.hpp"
#include "ops/logins/login_tools.hpp"
#include "ops/sftp/set_sftp_password.hpp"
#include "ops/sftp/sftp_jail.hpp"

namespace qorin::ops::sftp {

namespace {
constexpr std::string_view kTarget = "qorin_ops::sftp::create_sftp_user";
using K = SftpError::Kind;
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
  if (added->exit_status == logins::kUseraddNameInUse) return core::Err{SftpError(K::UserExists)};
  if (added->exit_status != 0) {
    logins::warn_tool_failed(kTarget, useradd, added->exit_status, added->stderr);
    return core::Err{SftpError::tool_failed(added->exit_status)};
  }
  return write_password(host, adapter, request.username, request.password);
}

}  // namespace qorin::ops::sftp
