// Creating an SFTP login: a system user sharing the hosting account's ids,
// without a shell, in the SFTP group, homed at the account's jail root.
#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/sftp/model/sftp_user_request.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::ops::sftp {

// Under the account's lock (tried: busy is Busy): reads the account's ids
// (AccountMissing), prepares the jail, reads the ids again (IdentityChanged
// when either differs), runs useradd (other non-zero than 9: ToolFailed)
// and sets the password (write_password). A failed password step leaves the
// new user in place without a usable password; nothing is undone. Status 9
// is UserExists, unless the name is the account's own login still without
// any password (useradd's "!", left by a creation cut before its password):
// that login gets the password, and the repeat succeeds.
SftpResult<void> create_sftp_user(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                  const model::SftpUserRequest& request);

}  // namespace qorin::ops::sftp
