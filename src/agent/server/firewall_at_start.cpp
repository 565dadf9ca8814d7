/*
 * Turns the report of a single restore pass into log events. Each field of the report is tested on
 * its own, so one start can log several events, and the function returns nothing, which leaves the
 * log as the only place where its caller's operator learns of a failure.
 */
#include "agent/server/firewall_at_start.hpp"

#include <string>

#include "agent/server/serve.hpp"
#include "core/log.hpp"
#include "ops/firewall/firewall_paths.hpp"
#include "ops/firewall/process_firewall_host.hpp"
#include "ops/firewall/restore_at_start.hpp"

namespace qorin::agent::server {

void restore_firewall(const distro::DistroAdapter& adapter) {
  const ops::firewall::ProcessFirewallHost host;
  const auto report = ops::firewall::restore_firewall_at_start(host, adapter);
  const std::string ruleset(ops::firewall::kRulesetPath);
  if (report.ruleset_loaded) {
    log::warn(kTarget,
              "the kernel held no firewall rules of the agent, so the host ran open; the ruleset "
              "file was loaded",
              {{"path", ruleset}});
  }
  // An error rather than a warning, unlike the ban table's failure below, because here the host
  // itself may be left without filtering.
  if (report.ruleset_failure) {
    log::error(kTarget,
               "the agent's firewall rules could not be put back into the kernel; the host may be "
               "running open until the ruleset file loads",
               {{"path", ruleset}, {"error", report.ruleset_failure->message()}});
  }
  if (report.bans_created) {
    log::info(kTarget, "the kernel held no ban table; it was created empty",
              {{"path", std::string(ops::firewall::kBansPath)}});
  }
  if (report.bans_failure) {
    log::warn(kTarget, "the ban table could not be made; the next ban tries again",
              {{"error", report.bans_failure->message()}});
  }
}

}  // namespace qorin::agent::server
