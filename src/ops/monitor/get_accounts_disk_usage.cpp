#include "ops/monitor/get_accounts_disk_usage.hpp"

#include <algorithm>
#include <set>

#include "core/priv/privs.hpp"
#include "core/process/host_data.hpp"

namespace qorin::ops::monitor {

namespace {
constexpr std::string_view kGroupDatabase = "/etc/group";
}  // namespace

bool is_hosting_home(std::string_view home, std::string_view name) {
  if (!home.starts_with('/')) return false;
  const std::string_view want[] = {"home", name};
  std::size_t matched = 0;
  while (!home.empty()) {
    auto slash = home.find('/');
    auto part = home.substr(0, slash);
    home = slash == std::string_view::npos ? std::string_view() : home.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (matched == 2 || part != want[matched]) return false;
    ++matched;
  }
  return matched == 2;
}

MonitorResult<std::vector<AccountDiskUsage>> get_accounts_disk_usage(
    const MonitorHost& host, const distro::adapter::DistroAdapter& adapter) {
  auto passwd = host.read_password_database(std::string(adapter.passwd_database()));
  if (!passwd) return core::Err{passwd.error()};
  auto group = host.read_password_database(std::string(kGroupDatabase));
  if (!group) return core::Err{group.error()};
  const std::string defs = host.read_login_defs();
  const std::uint32_t uid_floor = core::privs::id_floor(defs, "UID_MIN");
  const std::uint32_t gid_floor = core::privs::id_floor(defs, "GID_MIN");
  const std::uint32_t uid_ceiling = core::privs::id_ceiling(defs, "UID_MAX");
  const std::uint32_t gid_ceiling = core::privs::id_ceiling(defs, "GID_MAX");

  const auto users = core::process::system_accounts(*passwd);
  std::vector<AccountDiskUsage> out;
  std::set<std::string> seen;
  for (const auto& entry : users) {
    // The first entry of a name decides, as for every other request that
    // names an account; a later one is not walked.
    if (!seen.insert(entry.name).second) continue;
    auto name = core::validation::AccountName::parse(entry.name);
    if (!name || !is_hosting_home(entry.home, entry.name)) continue;
    // What makes a hosting account everywhere else: ids in the hosting
    // range and a primary group of its own. A system user, nobody or a
    // hand-made user that merely lives in /home is none.
    if (entry.uid == 0 || entry.gid == 0 || entry.uid < uid_floor || entry.gid < gid_floor ||
        entry.uid > uid_ceiling || entry.gid > gid_ceiling ||
        !core::process::primary_group_is_own(users, *group, entry.name, entry.uid, entry.gid)) {
      continue;
    }
    out.push_back(AccountDiskUsage{std::move(name).value(), host.directory_size(entry.home)});
  }
  std::stable_sort(out.begin(), out.end(), [](const AccountDiskUsage& a, const AccountDiskUsage& b) {
    return a.account.str() < b.account.str();
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const AccountDiskUsage& a, const AccountDiskUsage& b) {
                          return a.account == b.account;
                        }),
            out.end());
  return out;
}

}  // namespace qorin::ops::monitor
