// Changing an SFTP login's password without lifting its suspension.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/password.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/accounts/model/stored_password.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::ops::sftp {

// Under the account's lock (Busy): the login must be one of the account's
// jail logins (else UserNotFound); reads its stored class. An open login gets
// the password from write_password. A locked one (no password or a locked
// hash) gets "!" and a fresh hash of the password in one `chpasswd
// --encrypted` (a failed hashing or a non-zero status is PasswordRefused),
// so it is never open, not even for a moment or after a crash; its class
// must read locked afterwards (else LockNotRestored).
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
