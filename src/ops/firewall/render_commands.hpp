// The bodies of the daemon's two render commands, which print the files the
// installer seeds before the daemon first runs.
#pragma once

#include <string>

#include "core/result.hpp"
#include "ops/firewall/firewall_error.hpp"
#include "ops/firewall/model/ruleset_state.hpp"
#include "templates/render_error.hpp"

namespace qorin::ops::firewall {

// The managed rules of a host that has no ruleset file yet: tcp 80 and then
// tcp 443, each from any source.
RulesetState seed_state();

// The starting ruleset: the template's fixed rules, the SSH ports, the panel
// port, and the seed state's rules.
core::Result<std::string, FirewallError> seed_ruleset(const RulesetPorts& ports);

// The ban table file; it has no inputs.
core::Result<std::string, templates::RenderError> render_bans_file();

}  // namespace qorin::ops::firewall
