/*
 * Streams a site's access or error log to a sink once the site's vhost has been read as the
 * account's own, and gives the sink a clock that is monotonic, so a change of the system time does
 * not disturb its waits.
 */
#include "ops/sites/tail_site_log.hpp"

#include <algorithm>
#include <thread>

#include "ops/sites/model/site_paths.hpp"
#include "ops/sites/site_commands.hpp"

namespace qorin::ops::sites {

std::chrono::steady_clock::time_point SystemSinkClock::now() {
  return std::chrono::steady_clock::now();
}

void SystemSinkClock::wait(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

SitesResult<TailEnd> tail_site_log(SiteHost& sites, SiteMaintenanceHost& host,
                                   const core::validation::AccountName& account,
                                   const core::validation::Domain& domain, bool error_log,
                                   std::uint32_t history_lines, LogSink& sink) {
  const SitePaths paths = SitePaths::for_site(account, domain);
  // Read only for its error; the vhost text is not used.
  auto served = read_owned_vhost(sites, paths, domain.str());
  if (!served) return core::Err{std::move(served).error()};
  const auto& log = error_log ? paths.error_log : paths.access_log;
  // The directory and the bare file name travel separately, and a history request above the cap is
  // lowered to it, not refused.
  return host.tail_log(
      LogTailRequest{paths.log_directory, log.filename().string(), std::min(history_lines, kHistoryCap)},
      sink);
}

}  // namespace qorin::ops::sites
