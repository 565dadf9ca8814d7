// Deleting one SFTP login. The jail stays, also after the last login.
#pragma once

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::ops::sftp {

// Under the account's lock (Busy): the login must be one of the account's
// jail logins (else UserNotFound, so a user homed elsewhere is never
// touched), then delete_sftp_user_under_lock.
SftpResult<void> delete_sftp_user(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                  const core::validation::AccountName& account,
                                  const core::validation::SftpUserName& login);

// userdel "--force" LOGIN for a caller that holds the account's lock: status
// 6 is UserNotFound, other non-zero ToolFailed. "--force" because the login
// shares the account's uid, and userdel refuses a uid with any running
// process (a PHP-FPM worker, a cron job) without it.
SftpResult<void> delete_sftp_user_under_lock(SftpHost& host,
                                             const distro::adapter::DistroAdapter& adapter,
                                             const core::validation::SftpUserName& login);

}  // namespace qorin::ops::sftp
