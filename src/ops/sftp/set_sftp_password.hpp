// Changing an SFTP login's password without lifting its suspension.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/password.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/accounts/model/stored_password.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::ops::sftp {

// Under the account's lock (Busy): the login must be one of the account's
// jail logins (else UserNotFound); reads its stored class, writes the
// password, and when the login was locked (no password or a locked hash)
// locks it again with usermod "--lock" (non-zero: ToolFailed) and requires
// a locked class once more (else LockNotRestored). Between the write and
// the re-lock the new password is briefly usable on a suspended login.
SftpResult<void> set_sftp_password(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                   const core::validation::AccountName& account,
                                   const core::validation::SftpUserName& login,
                                   const core::validation::Password& password);

// chpasswd with "login:password\n" on standard input and no arguments;
// non-zero is PasswordRefused (its standard error, which may echo the
// input, is dropped).
SftpResult<void> write_password(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                const core::validation::SftpUserName& login,
                                const core::validation::Password& password);

// getent "shadow" LOGIN: status 2 is UserNotFound, other non-zero
// ToolFailed; a first line that is not the login's entry is
// PasswordStatusUnreadable.
SftpResult<accounts::StoredPassword> stored_password(SftpHost& host,
                                                     const distro::adapter::DistroAdapter& adapter,
                                                     const core::validation::SftpUserName& login);

}  // namespace qorin::ops::sftp
