// Building and taking down an account's SFTP jail. Both run only under the
// account's operation lock: creation takes it itself, account deletion holds
// it while it removes the logins.
#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/sftp/model/account_jail.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::ops::sftp {

// The first part of a login's creation: the jail root (0755, every run), the
// mount point `home` (0755 only when this run creates it: once the unit is
// active the path is the account's real home, whose 0750 must not be
// widened), then the mount unit, written every time with "daemon-reload" as
// its check and "enable --now" as its reload. Every failure is JailFailed;
// what was made stays.
SftpResult<void> prepare_account_jail(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                      const model::AccountJail& jail);

// After the jail's last login is gone: "disable --now" the unit when its file
// exists (this unmounts the home), remove `home` and then `root` (rmdir
// only: a home still mounted or holding files stops here, untouched), then
// remove the unit file and "daemon-reload". The first failure ends it:
// systemctl that cannot start is ToolFailed(-1), anything else JailFailed.
// A jail already gone succeeds.
SftpResult<void> tear_down_account_jail(SftpHost& host,
                                        const distro::adapter::DistroAdapter& adapter,
                                        const model::AccountJail& jail);

}  // namespace qorin::ops::sftp
