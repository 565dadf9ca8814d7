/*
 * Fetches the mount table and the quotaon report for "/home" and lets the classifier judge both;
 * only a failed read or a command that could not be run is an error.
 */
#include "ops/monitor/get_quota_enforceability.hpp"

namespace qorin::ops::monitor {

MonitorResult<QuotaEnforceabilityStatus> get_quota_enforceability(
    const MonitorHost& host, const distro::adapter::DistroAdapter& adapter) {
  auto mounts = host.read_mounts();
  if (!mounts) return core::Err{mounts.error()};
  auto report = host.run(std::string(adapter.quotaon_binary()), {"-p", "/home"});
  if (!report) return core::Err{report.error()};
  return QuotaEnforceabilityStatus{accounts::classify(*mounts, report->stdout, "/home")};
}

}  // namespace qorin::ops::monitor
