#include "ops/ftps/disable_ftps.hpp"

#include <mutex>

#include "ops/ftps/ftps_daemon.hpp"
#include "ops/ftps/ftps_daemon_lock.hpp"
#include "ops/ftps/get_ftps_status.hpp"

namespace qorin::ops::ftps {

FtpsResult<FtpsState> disable_ftps(const FtpsHost& host, const distro::DistroAdapter& adapter) {
  // An enable in progress finishes (its rollback included) first, so it
  // cannot undo what this does.
  std::lock_guard daemon(ftps_daemon_lock());
  auto ran = host.run(std::string(adapter.service_manager()),
                      {"disable", "--now", std::string(kFtpsUnit)});
  if (!ran) return core::Err{ran.error()};
  if (ran->exit_status != 0) {
    return core::Err{FtpsError::service_manager_refused(std::string(kFtpsUnit))};
  }
  // The configuration still names the certificate; the name is free for a
  // site again until the next enable.
  if (auto recorded = host.record_disabled(true); !recorded) return core::Err{recorded.error()};
  return get_ftps_status(host, adapter, std::nullopt);
}

}  // namespace qorin::ops::ftps
