// Changing an FTPS login's password without lifting its suspension.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/password.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/accounts/model/stored_password.hpp"
#include "ops/ftps/ftps_host.hpp"

namespace qorin::ops::ftps {

// Under the account's lock (Busy): the login must be one of the account's
// jail logins (else LoginNotFound); reads its stored class. An open login gets
// the password from write_password. A locked one (no password or a locked
// hash) gets "!" and a fresh hash of the password in one `chpasswd
// --encrypted` (a failed hashing or a non-zero status is PasswordRefused),
// so it is never open, not even for a moment or after a crash; its class
// must read locked afterwards (else SuspensionNotRestored).
FtpsResult<void> set_ftps_password(const FtpsHost& host, const distro::adapter::DistroAdapter& adapter,
                                   const core::validation::AccountName& account,
                                   const core::validation::FtpsUserName& login,
                                   const core::validation::Password& password);

// chpasswd with "login:password\n" on standard input and no arguments;
// non-zero is PasswordRefused (its standard error, which may echo the
// input, is dropped).
FtpsResult<void> write_password(const FtpsHost& host, const distro::adapter::DistroAdapter& adapter,
                                const core::validation::FtpsUserName& login,
                                const core::validation::Password& password);

// getent "shadow" LOGIN: status 2 is LoginNotFound, other non-zero
// ToolFailed; a first line that is not the login's entry is
// PasswordStateUnreadable.
FtpsResult<accounts::StoredPassword> stored_password(const FtpsHost& host,
                                                     const distro::adapter::DistroAdapter& adapter,
                                                     const core::validation::FtpsUserName& login);

}  // namespace qorin::ops::ftps
