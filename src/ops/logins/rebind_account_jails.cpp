#include "ops/logins/rebind_account_jails.hpp"

#include "ops/logins/jail_layout.hpp"

namespace qorin::ops::logins {

std::vector<std::string> rebind_account_jails(const LoginsHost& host,
                                              const distro::adapter::DistroAdapter& adapter,
                                              const core::validation::AccountName& account,
                                              const std::vector<std::string_view>& bases) {
  const std::string systemctl(adapter.service_manager());
  std::vector<std::string> failed;
  for (const std::string_view base : bases) {
    const JailLayout jail = jail_layout(base, account, adapter.systemd_unit_directory());
    auto active = host.run(systemctl, {"is-active", jail.unit_name});
    if (!active || active->exit_status != 0) continue;
    auto restarted = host.run(systemctl, {"restart", jail.unit_name});
    if (!restarted || restarted->exit_status != 0) failed.push_back(jail.unit_name);
  }
  return failed;
}

}  // namespace qorin::ops::logins
