// Building and taking down an account's FTPS jail. Both run only under the
// account's operation lock: creation takes it itself, account deletion holds
// it while it removes the logins.
#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/ftps/ftps_host.hpp"
#include "ops/ftps/model/ftps_jail.hpp"

namespace qorin::ops::ftps {

// /var/lib/qorin-ftps (0711) and the jail root (0755) get their modes on
// every run; the mount point `home` gets 0755 only when this run creates it
// (once the unit is active the path is the account's real home, whose 0750
// must not be widened). Then the mount unit: a file that already holds the
// rendered text only gets "enable --now" again (non-zero: JailFailed; not
// started: ToolFailed -1); any other file is written with "daemon-reload" as
// its check and "enable --now" as its reload, every failure JailFailed. An
// unreadable unit file is ConfigUnreadable. What was made stays on failure.
FtpsResult<void> ensure_account_jail(const FtpsHost& host,
                                     const distro::adapter::DistroAdapter& adapter,
                                     const model::FtpsJail& jail);

// After the jail's last login is gone: "disable --now" the unit when its file
// exists (this unmounts the home), remove `home` and then `root` (rmdir
// only: a home still mounted or holding files stops here, untouched), then
// remove the unit file and "daemon-reload". The first failure ends it:
// systemctl that cannot start is ToolFailed(-1), anything else JailFailed.
// A jail already gone succeeds; /var/lib/qorin-ftps itself stays.
FtpsResult<void> tear_down_account_jail(const FtpsHost& host,
                                        const distro::adapter::DistroAdapter& adapter,
                                        const model::FtpsJail& jail);

}  // namespace qorin::ops::ftps
