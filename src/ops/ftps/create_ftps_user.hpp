// Creating an FTPS login: a system user sharing the hosting account's ids,
// without a shell, in the FTPS group (the whole authorisation of the FTPS
// daemon's PAM stack), homed at the account's jail root.
#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/ftps/ftps_host.hpp"
#include "ops/ftps/model/ftps_user_request.hpp"

namespace qorin::ops::ftps {

// Under the account's lock (tried: busy is Busy): reads the account's ids
// (AccountMissing), prepares the jail (ensure_account_jail), reads the ids
// again (IdentityChanged when either differs), runs useradd (other non-zero
// than 9: ToolFailed) and sets the password (write_password). A failed
// password step leaves the new user in place without a usable password;
// nothing is undone. Status 9 is LoginExists, unless the name is the
// account's own login still without any password (useradd's "!", left by a
// creation cut before its password): that login gets the password, and the
// repeat succeeds.
FtpsResult<void> create_ftps_user(const FtpsHost& host, const distro::adapter::DistroAdapter& adapter,
                                  const model::FtpsUserRequest& request);

}  // namespace qorin::ops::ftps
