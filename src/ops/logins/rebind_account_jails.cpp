/*
 * Restarts the systemd units of login jails so that their mounts pick up the account's present
 * home. One entry point takes a known account and tries each given base; the other scans the
 * bases, picks out jails whose home differs from the live one, and passes them on one base at a
 * time. Both end in the same helper, which restarts a unit only after systemctl calls it active,
 * and collects failures instead of stopping at the first.
 */
#include "ops/logins/rebind_account_jails.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "ops/logins/jail_layout.hpp"

namespace qorin::ops::logins {

namespace {

// Inode numbers are unique only within one file system, so the device must match too. If either
// path cannot be read the answer is false: a missing jail home counts as different, and the
// is-active check in rebind then decides.
bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// rebind_account_jails, also naming the units it restarted.
std::vector<std::string> rebind(const LoginsHost& host, const distro::adapter::DistroAdapter& adapter,
                                const core::validation::AccountName& account,
                                const std::vector<std::string_view>& bases,
                                std::vector<std::string>& restarted) {
  const std::string systemctl(adapter.service_manager());
  std::vector<std::string> failed;
  for (const std::string_view base : bases) {
    const JailLayout jail = jail_layout(base, account, adapter.systemd_unit_directory());
    auto active = host.run(systemctl, {"is-active", jail.unit_name});
    // A systemctl that could not be run counts as inactive here, so it is not reported as a failed
    // unit.
    if (!active || active->exit_status != 0) continue;
    auto done = host.run(systemctl, {"restart", jail.unit_name});
    if (!done || done->exit_status != 0) {
      failed.push_back(jail.unit_name);
    } else {
      restarted.push_back(jail.unit_name);
    }
  }
  return failed;
}

}  // namespace

std::vector<std::string> rebind_account_jails(const LoginsHost& host,
                                              const distro::adapter::DistroAdapter& adapter,
                                              const core::validation::AccountName& account,
                                              const std::vector<std::string_view>& bases) {
  std::vector<std::string> restarted;
  return rebind(host, adapter, account, bases, restarted);
}

StaleJailRebinds rebind_stale_jails(const LoginsHost& host,
                                    const distro::adapter::DistroAdapter& adapter,
                                    const std::string& home_root,
                                    const std::vector<std::string_view>& bases) {
  StaleJailRebinds done;
  for (const std::string_view base : bases) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(std::string(base), ec);
    if (ec) continue;
    for (const auto& entry : entries) {
      auto account = core::validation::AccountName::parse(entry.path().filename().string());
      if (!account) continue;
      const JailLayout jail = jail_layout(base, *account, adapter.systemd_unit_directory());
      const std::string home = home_root + "/" + account->str();
      // Without a live home directory a restart would have nothing to mount, so the jail is left
      // as it is.
      if (!is_directory(home) || same_directory(jail.home, home)) continue;
      std::vector<std::string> restarted;
      auto failed = rebind(host, adapter, *account, {base}, restarted);
      done.failed_units.insert(done.failed_units.end(), failed.begin(), failed.end());
      // Each pass covers a single base, so an account restarted under two bases is listed twice.
      if (!restarted.empty()) done.accounts.push_back(account->str());
    }
  }
  return done;
}

}  // namespace qorin::ops::logins
