/*
 * Lists the account's logins by their jail root, deletes them one by one and tears the jail down
 * last, so a failed deletion leaves the jail in place for the logins that remain.
 */
#include "ops/ftps/remove_account_ftps.hpp"

#include "ops/ftps/delete_ftps_user.hpp"
#include "ops/ftps/ensure_account_jail.hpp"
#include "ops/ftps/model/ftps_jail.hpp"

namespace qorin::ops::ftps {

FtpsResult<void> remove_account_ftps(const FtpsHost& host,
                                     const distro::adapter::DistroAdapter& adapter,
                                     const core::validation::AccountName& account) {
  const auto jail = model::FtpsJail::for_account(account, adapter.systemd_unit_directory());
  auto logins = host.account_logins(std::string(adapter.passwd_database()), account, jail.root);
  if (!logins) return core::Err{std::move(logins).error()};
  for (const auto& login : *logins) {
    auto deleted = delete_ftps_user_under_lock(host, adapter, login);
    // Without this exception, a login removed between the listing and its turn would end the whole
    // removal.
    if (!deleted && deleted.error().kind() != FtpsError::Kind::LoginNotFound) {
      return core::Err{std::move(deleted).error()};
    }
  }
  return tear_down_account_jail(host, adapter, jail);
}

}  // namespace qorin::ops::ftps
