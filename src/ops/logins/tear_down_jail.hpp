// Taking an account's login jail down, the same for FTPS and SFTP.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace qorin::ops::logins {

// The mount unit is stopped first, so the account's real home is never
// reached through the jail; the two directories then go by rmdir only,
// never recursively, so a home still mounted fails the step with every
// file in it intact. The unit file and a daemon-reload come last, and only
// when a unit file existed. `service_manager(args)` runs systemctl with
// `args` and gives the area's result; the host's errors are the area's too.
template <class Host, class Jail, class ServiceManager>
auto tear_down_jail(Host& host, const Jail& jail, ServiceManager&& service_manager)
    -> decltype(service_manager(std::vector<std::string>{})) {
  const bool unit_existed = host.path_exists(jail.unit_path);
  if (unit_existed) {
    QORIN_TRY_VOID(service_manager(std::vector<std::string>{"disable", "--now", jail.unit_name}));
  }
  QORIN_TRY_VOID(host.remove_directory(jail.home));
  QORIN_TRY_VOID(host.remove_directory(jail.root));
  if (!unit_existed) return core::Unit{};
  QORIN_TRY_VOID(host.remove_file(jail.unit_path));
  return service_manager(std::vector<std::string>{"daemon-reload"});
}

}  // namespace qorin::ops::logins
