// Mounting an account's live home into its login jails again after the home
// directory was replaced by another one.
//
// A jail's bind mount holds the directory it was mounted from, not its path:
// once a restore has swapped a staged tree in by rename, the jails still
// show the parked previous home, which the restore then removes. The
// account's FTPS and SFTP logins would see an empty, deleted home, and
// every upload would fail. Restarting an active jail unit unmounts it and
// mounts the path again, which now names the restored home.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/logins/logins_host.hpp"

namespace qorin::ops::logins {

// For each jail base in `bases` (the SFTP and FTPS ones): when the account's
// jail unit is active (`systemctl is-active UNIT` exits 0), `systemctl
// restart UNIT`. A unit that is not active is left alone: the account has
// no logins of that kind, or the next login creation starts it again.
// Returns the units that were active but could not be restarted (a status
// other than 0, or systemctl not starting); an empty list is success. Run
// it under the account's operation lock or right after the swap.
std::vector<std::string> rebind_account_jails(const LoginsHost& host,
                                              const distro::adapter::DistroAdapter& adapter,
                                              const core::validation::AccountName& account,
                                              const std::vector<std::string_view>& bases);

// What rebind_stale_jails did: the accounts whose jails were mounted again,
// and the units that were active but could not be restarted.
struct StaleJailRebinds {
  std::vector<std::string> accounts;
  std::vector<std::string> failed_units;
};

// At start-up, after interrupted restores were settled: a home swapped in
// while the daemon was down leaves every active jail of the account on the
// previous, removed directory. For each entry of each jail base in `bases`
// whose name is an account name, the jail's "home" is compared (device and
// inode, as lstat sees it through the mount) with `home_root`/NAME; where
// they differ and the account's home is a directory, rebind_account_jails
// runs for that base. A jail that is not mounted differs too, and is left
// alone unless its unit is active. Missing bases are no jails.
StaleJailRebinds rebind_stale_jails(const LoginsHost& host,
                                    const distro::adapter::DistroAdapter& adapter,
                                    const std::string& home_root,
                                    const std::vector<std::string_view>& bases);

}  // namespace qorin::ops::logins
