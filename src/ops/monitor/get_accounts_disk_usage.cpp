#include "ops/monitor/get_accounts_disk_usage.hpp"

#include <algorithm>
#include <set>

#include "core/process/host_data.hpp"

namespace qorin::ops::monitor {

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

  std::vector<AccountDiskUsage> out;
  std::set<std::string> seen;
  for (const auto& entry : core::utils::system_accounts(*passwd)) {
    auto name = core::validation::AccountName::parse(entry.name);
    if (!name || !is_hosting_home(entry.home, entry.name)) continue;
    // Only the first entry of a name is reported, so a later one is not walked.
    if (!seen.insert(entry.name).second) continue;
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
