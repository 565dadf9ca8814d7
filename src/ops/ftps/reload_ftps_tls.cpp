/*
 * Holding the daemon lock throughout, restarts the unit only if it was active, then judges the
 * result by a fresh status as well as by the command's exit status.
 */
#include "ops/ftps/reload_ftps_tls.hpp"

#include <chrono>
#include <mutex>

#include "ops/ftps/ftps_daemon.hpp"
#include "ops/ftps/ftps_daemon_lock.hpp"

namespace qorin::ops::ftps {

FtpsResult<FtpsState> reload_ftps_tls(const FtpsHost& host, const distro::DistroAdapter& adapter,
                                      const GreetingPatience& patience) {
  // An enable in progress finishes (its rollback included) first, so it
  // cannot undo what this does.
  std::lock_guard daemon(ftps_daemon_lock());
  auto before = get_ftps_status(host, adapter, std::nullopt);
  // A failed status read and an inactive unit both leave here, before anything was restarted.
  if (!before || !before->active) return before;
  auto ran = host.run(std::string(adapter.service_manager()),
                      {"restart", std::string(kFtpsUnit)});
  if (!ran) return core::Err{ran.error()};
  const FtpsError refused = FtpsError::service_manager_refused(std::string(kFtpsUnit));
  if (ran->exit_status != 0) return core::Err{refused};
  // The clock is read after the restart command has returned, so time spent on the lock or the
  // command is not counted.
  auto after = get_ftps_status_after_restart(host, adapter, std::nullopt,
                                             std::chrono::steady_clock::now(), patience);
  if (!after) return after;
  if (!after->active) return core::Err{refused};
  if (!after->answering) return core::Err{FtpsError(FtpsError::Kind::NotAnswering)};
  return after;
}

}  // namespace qorin::ops::ftps
