// The two render commands: the starting firewall ruleset and the ban table
// file that the installer seeds before the daemon first runs.
#pragma once

#include <string>
#include <vector>

#include "agent/config/invocation.hpp"
#include "core/result.hpp"

namespace qorin::agent {

// The starting ruleset for the given SSH ports and panel port, or the
// firewall area's failure text.
core::Result<std::string, std::string> seed_ruleset(const std::vector<config::CliPort>& ssh_ports,
                                                    config::CliPort panel_port);

// The ban table file, or the template's failure text.
core::Result<std::string, std::string> render_bans_table();

}  // namespace qorin::agent
