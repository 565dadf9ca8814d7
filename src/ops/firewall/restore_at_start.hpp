// Bringing the agent's firewall back into the kernel when the daemon starts.
// The rules live in the ruleset file and the kernel; a reboot or an
// `nft flush ruleset` empties the kernel while the file (and so ListRules)
// still shows the rules, and the host runs open. The daemon's start puts
// the file's rules back and remakes the empty ban table.
#pragma once

#include <optional>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/firewall/firewall_host.hpp"

namespace qorin::ops::firewall {

struct FirewallAtStart {
  // Neither firewall file exists: the agent does not manage this host's
  // firewall yet, and nft was not run.
  bool unmanaged = false;
  // The kernel lacked table inet qorin and the ruleset file was loaded (it
  // is loaded over a table that is there too, without a report).
  bool ruleset_loaded = false;
  // Why the ruleset could not be checked or loaded.
  std::optional<FirewallError> ruleset_failure;
  // The kernel lacked table inet qorin_bans and it was created empty.
  bool bans_created = false;
  std::optional<FirewallError> bans_failure;
};

// Under FIREWALL_MUTATIONS. When the ruleset file exists, loads it with
// "nft -f" as it stands, whether nft reports table inet qorin missing or
// there: a change cut between the file's rename and its load left the
// kernel on the rules before it, and the file is what ListRules answers.
// Nothing is loaded when nft cannot tell whether the table is there.
// When either file exists, makes sure the ban table exists
// (ensure_bans_table_under_lock). Never fails: every failure is reported.
FirewallAtStart restore_firewall_at_start(const FirewallHost& host,
                                          const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::ops::firewall
