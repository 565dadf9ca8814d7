#pragma once

#include <string_view>
#include <vector>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/monitor/model/account_disk_usage.hpp"
#include "ops/monitor/monitor_host.hpp"

namespace qorin::ops::monitor {

// The bytes of every hosting account's home: password entries whose name is
// a valid account name, whose home is /home/<name>, whose uid and gid are
// not 0 and lie within UID_MIN..UID_MAX and GID_MIN..GID_MAX of login.defs,
// and whose primary group is its own (as every request that names an
// account requires). Sorted by name; when a name appears twice the first
// entry of the password database decides. PasswordDatabase when the
// password or group database cannot be read.
MonitorResult<std::vector<AccountDiskUsage>> get_accounts_disk_usage(
    const MonitorHost& host, const distro::adapter::DistroAdapter& adapter);

// Whether `home` names /home/<name> component by component: repeated
// slashes, "." components and a trailing slash do not matter; ".." does.
bool is_hosting_home(std::string_view home, std::string_view name);

}  // namespace qorin::ops::monitor
