// Deleting one FTPS login. The jail stays, also after the last login.
#pragma once

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/ftps/ftps_host.hpp"

namespace qorin::ops::ftps {

// Under the account's lock (Busy): the login must be one of the account's
// jail logins (else LoginNotFound, so a user homed elsewhere is never
// touched), then delete_ftps_user_under_lock.
FtpsResult<void> delete_ftps_user(const FtpsHost& host, const distro::adapter::DistroAdapter& adapter,
                                  const core::validation::AccountName& account,
                                  const core::validation::FtpsUserName& login);

// userdel "--force" LOGIN for a caller that holds the account's lock: status
// 6 is LoginNotFound, other non-zero ToolFailed. "--force" because the login
// shares the account's uid, and userdel refuses a uid with any running
// process (a PHP-FPM worker, a cron job) without it.
FtpsResult<void> delete_ftps_user_under_lock(const FtpsHost& host,
                                             const distro::adapter::DistroAdapter& adapter,
                                             const core::validation::FtpsUserName& login);

}  // namespace qorin::ops::ftps
